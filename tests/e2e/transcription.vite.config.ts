// Builds the transcription harness with the page's own Vite config (FFmpeg core copy, the
// core's integrity hashes, workers) into a directory of the test's choosing.
import { resolve } from 'node:path'
import { defineConfig, mergeConfig } from 'vite'
import base from '../../vite.config'

const outDir = process.env.ORVANTA_HARNESS_OUT
if (!outDir) throw new Error('ORVANTA_HARNESS_OUT names the output directory')

export default mergeConfig(
  base,
  defineConfig({
    root: resolve(import.meta.dirname),
    envDir: resolve(import.meta.dirname, '../..'),
    build: {
      outDir,
      emptyOutDir: true,
      rollupOptions: { input: resolve(import.meta.dirname, 'transcription.harness.html') },
    },
  }),
)
