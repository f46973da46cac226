// Builds the chat harness with the page's own Vite settings (React, the stylesheet generator),
// without the FFmpeg core copy it does not need, into a directory of the test's choosing.
import { resolve } from 'node:path'
import { defineConfig, type PluginOption } from 'vite'
import base from '../../../vite.config'

const outDir = process.env.ORVANTA_HARNESS_OUT
if (!outDir) throw new Error('ORVANTA_HARNESS_OUT names the output directory')

const repo = resolve(import.meta.dirname, '../../..')

const named = (plugin: PluginOption) =>
  plugin && typeof plugin === 'object' && 'name' in plugin ? plugin.name : ''

// The unit-test settings have no place in a page build.
const page = { ...(base as typeof base & { test?: unknown }) }
delete page.test

export default defineConfig({
  ...page,
  plugins: (page.plugins ?? []).flat().filter((plugin) => named(plugin) !== 'orvanta-ffmpeg-core'),
  // The repository root, so that the stylesheet generator finds the utilities of web/.
  root: repo,
  envDir: repo,
  logLevel: 'warn',
  build: {
    ...page.build,
    outDir,
    emptyOutDir: true,
    rollupOptions: { input: resolve(import.meta.dirname, 'harness.html') },
  },
})
