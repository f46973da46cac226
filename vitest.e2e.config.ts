import { defineConfig } from 'vitest/config'

// End-to-end scenarios: the real host under WebDriver and the built page in Chromium.
export default defineConfig({
  test: {
    include: ['tests/e2e/**/*.e2e.test.ts'],
    environment: 'node',
    testTimeout: 180_000,
    hookTimeout: 120_000,
    fileParallelism: false,
  },
})
