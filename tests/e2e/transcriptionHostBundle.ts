// Builds page modules into one classic script that a test or benchmark runs inside the real
// host's page (orvanta://localhost), beside the bundled application. The host serves only its
// embedded table, so the script carries everything it needs: FFmpeg's worker is inlined as a
// blob of the page's origin; the FFmpeg core still comes from the host's own "/ffmpeg/" files.
import { resolve } from 'node:path'
import { mergeConfig, type Plugin } from 'vite'
import base from '../../vite.config'
import { buildSingleScript } from './harness/bundle'

const repo = resolve(import.meta.dirname, '../..')

// The wrapper starts its worker from a file beside its module; a script run in the host's page
// has no such file, so the same worker code goes in as an inline (blob) worker instead.
function inlineFfmpegWorker(): Plugin {
  const workerConstructor =
    /new Worker\(new URL\("\.\/worker\.js", import\.meta\.url\), \{\s*type: "module",\s*\}\)/
  return {
    name: 'orvanta-inline-ffmpeg-worker',
    enforce: 'pre',
    transform(code, id) {
      if (!/@ffmpeg[\\/]ffmpeg[\\/]dist[\\/]esm[\\/]classes\.js$/.test(id)) return null
      if (!workerConstructor.test(code)) throw new Error('FFmpeg wrapper: worker start not found')
      return {
        code:
          "import OrvantaFfmpegWorker from './worker.js?worker&inline'\n" +
          code.replace(workerConstructor, 'new OrvantaFfmpegWorker()'),
        map: null,
      }
    },
  }
}

/**
 * The entry module as one script that assigns its exports to `window[globalName]`. Built with
 * the page's own Vite settings (defines, environment, worker format).
 */
export async function buildPageScript(entry: string, globalName: string): Promise<string> {
  // The page's defines and worker format; its plugins serve the page build and are left out.
  return buildSingleScript(
    mergeConfig(
      { define: base.define, worker: base.worker, build: { target: base.build?.target } },
      {
        configFile: false,
        root: repo,
        envDir: repo,
        logLevel: 'warn',
        plugins: [inlineFfmpegWorker()],
        define: {
          // Only the unused branch for a caller's own worker URL reads it.
          'import.meta.url': 'self.location.href',
          // Library builds leave this to the consumer; the bundled store library reads it.
          'process.env.NODE_ENV': JSON.stringify('production'),
        },
        build: {
          write: false,
          minify: false,
          lib: { entry, formats: ['iife'], name: globalName },
        },
      },
    ),
    entry,
  )
}
