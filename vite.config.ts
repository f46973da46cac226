/// <reference types="vitest/config" />
import { copyFile, mkdir } from 'node:fs/promises'
import { createRequire } from 'node:module'
import { dirname, resolve } from 'node:path'
import tailwindcss from '@tailwindcss/vite'
import react from '@vitejs/plugin-react'
import { defineConfig, type Plugin } from 'vite'

const require = createRequire(import.meta.url)
const ffmpegCoreFiles = ['ffmpeg-core.js', 'ffmpeg-core.wasm']

// The FFmpeg core is large and versioned by npm: copied into the build, never committed.
function ffmpegCore(): Plugin {
  const coreDir = resolve(dirname(require.resolve('@ffmpeg/core')), '../esm')
  return {
    name: 'orvanta-ffmpeg-core',
    apply: 'build',
    async writeBundle(options) {
      const outDir = resolve(options.dir ?? 'dist', 'ffmpeg')
      await mkdir(outDir, { recursive: true })
      await Promise.all(
        ffmpegCoreFiles.map((name) => copyFile(resolve(coreDir, name), resolve(outDir, name))),
      )
    },
  }
}

export default defineConfig({
  root: 'web',
  envDir: '..',
  plugins: [react(), tailwindcss(), ffmpegCore()],
  build: {
    outDir: '../dist',
    emptyOutDir: true,
    target: 'es2022',
  },
  worker: { format: 'es' },
  test: {
    root: '.',
    include: ['web/**/*.test.{ts,tsx}'],
    environment: 'jsdom',
  },
})
