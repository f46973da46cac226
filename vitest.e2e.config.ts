import { availableParallelism } from 'node:os'
import { defineConfig } from 'vitest/config'

// Files share nothing (each has its own display, driver, host, ports and profiles), so they run
// side by side; each host with its web and network processes wants about two cores.
const workers = Number(
  process.env.ORVANTA_E2E_WORKERS ??
    Math.max(1, Math.min(6, Math.floor(availableParallelism() / 2))),
)

// End-to-end scenarios: the real host under WebDriver and the built page in Chromium.
export default defineConfig({
  test: {
    include: ['tests/e2e/**/*.e2e.test.ts'],
    environment: 'node',
    setupFiles: ['tests/e2e/harness/setup.ts'],
    testTimeout: 180_000,
    hookTimeout: 120_000,
    fileParallelism: workers > 1,
    maxWorkers: workers,
  },
})
