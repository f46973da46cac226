// Builds the player harness with the page's own Vite config (styles, the kit's sprite and blank
// clip) into a directory of the test's choosing.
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
    publicDir: resolve(import.meta.dirname, '../../web/public'),
    build: {
      outDir,
      emptyOutDir: true,
      rollupOptions: { input: resolve(import.meta.dirname, 'player.harness.html') },
    },
  }),
)
