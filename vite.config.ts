/// <reference types="vitest/config" />
import { createHash } from 'node:crypto'
import { readFileSync } from 'node:fs'
import { copyFile, mkdir } from 'node:fs/promises'
import { createRequire } from 'node:module'
import { dirname, resolve } from 'node:path'
import tailwindcss from '@tailwindcss/vite'
import react from '@vitejs/plugin-react'
import { defineConfig, type Plugin } from 'vite'

const require = createRequire(import.meta.url)
const ffmpegCoreFiles = ['ffmpeg-core.js', 'ffmpeg-core.wasm']
const ffmpegCoreDir = resolve(dirname(require.resolve('@ffmpeg/core')), '../esm')

// The page checks a downloaded fallback core against these hashes of the same npm files.
function ffmpegCoreIntegrity() {
  const integrity = (name: string) =>
    `sha384-${createHash('sha384')
      .update(readFileSync(resolve(ffmpegCoreDir, name)))
      .digest('base64')}`
  const { version } = JSON.parse(
    readFileSync(resolve(ffmpegCoreDir, '../../package.json'), 'utf8'),
  ) as { version: string }
  return {
    version,
    coreIntegrity: integrity('ffmpeg-core.js'),
    wasmIntegrity: integrity('ffmpeg-core.wasm'),
  }
}

// The exported HTML page loads Mermaid 10 from the package site; it runs only a file whose hash
// matches the npm file of the alias devDependency `mermaid-export`.
function mermaidExportIntegrity() {
  const dir = dirname(require.resolve('mermaid-export/package.json'))
  const { version } = JSON.parse(readFileSync(resolve(dir, 'package.json'), 'utf8')) as {
    version: string
  }
  const script = readFileSync(resolve(dir, 'dist/mermaid.min.js'))
  return { version, integrity: `sha384-${createHash('sha384').update(script).digest('base64')}` }
}

// The FFmpeg core is large and versioned by npm: copied into the build, never committed.
function ffmpegCore(): Plugin {
  return {
    name: 'orvanta-ffmpeg-core',
    apply: 'build',
    async writeBundle(options) {
      const outDir = resolve(options.dir ?? 'dist', 'ffmpeg')
      await mkdir(outDir, { recursive: true })
      await Promise.all(
        ffmpegCoreFiles.map((name) =>
          copyFile(resolve(ffmpegCoreDir, name), resolve(outDir, name)),
        ),
      )
    },
  }
}

// The player kit's icon sprite is not among its package's exports; it is copied in beside the
// page so that the kit loads nothing from outside our origin.
function playerKitSprite(): Plugin {
  return {
    name: 'orvanta-player-kit-sprite',
    apply: 'build',
    async writeBundle(options) {
      const outDir = resolve(options.dir ?? 'dist', 'plyr')
      await mkdir(outDir, { recursive: true })
      await copyFile(
        resolve(dirname(require.resolve('plyr')), 'plyr.svg'),
        resolve(outDir, 'plyr.svg'),
      )
    },
  }
}

export default defineConfig({
  root: 'web',
  envDir: '..',
  plugins: [react(), tailwindcss(), ffmpegCore(), playerKitSprite()],
  define: {
    __FFMPEG_CORE__: JSON.stringify(ffmpegCoreIntegrity()),
    __MERMAID_EXPORT__: JSON.stringify(mermaidExportIntegrity()),
  },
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
    // A jsdom render of the whole App takes seconds on a loaded machine; the default 5 s
    // deadline made such cases fail without any fault.
    testTimeout: 30_000,
    setupFiles: ['web/testing/jsdomSetup.ts'],
  },
})
