// Host memory and time of a big file write (an export of a long course), measured in the real
// host: the page writes a 300 MiB text to a dropped file, and the host UI process's peak resident
// size over its idle level is printed beside the payload size. Sides, in the same run:
//   writeTextFile    the page's own call (web/host/files.ts): the text goes in pieces as request
//                    bodies to the upload address `write_text_file` answers
//   write_text_file  the text as the command's `contents`, in one bridge message
//   refused unread   reference: the same message with a wrong token, which the host refuses
//                    without reading its arguments: what WebKit's message transfer alone costs
// A fresh host for every sample; the sides rotate which goes first.
// Goal: writeTextFile peak over idle <= 2x the payload.
//   xvfb-run -a -s "-screen 0 1600x1000x24" npx jiti bench/write/run.ts
// ORVANTA_BINARY names the host (default build/orvanta-automation); BENCH_ROUNDS (default 3) samples per side;
// BENCH_WRITE_MIB (default 300) the payload.
import { mkdtempSync, rmSync, statSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { buildPageScript } from '../../tests/e2e/fixtures/pageScript'
import { dropFiles } from '../../tests/e2e/harness/desktop'
import { HostSession } from '../../tests/e2e/harness/host'
import { descendants, loadAverage, median, resetPeak, spread, statusKb } from '../common/proc'

const root = resolve(import.meta.dirname, '../..')
process.env.ORVANTA_BINARY = resolve(
  process.env.ORVANTA_BINARY ?? join(root, 'build/orvanta-automation'),
)
const rounds = Number(process.env.BENCH_ROUNDS ?? 3)
const payload = Number(process.env.BENCH_WRITE_MIB ?? 300) * 2 ** 20
const line = (text = '') => process.stdout.write(`${text}\n`)
const mib = (bytes: number) => `${(bytes / 2 ** 20).toFixed(0)} MiB`

type Side = 'writeTextFile' | 'write_text_file' | 'refused unread'
const sides: Side[] = ['writeTextFile', 'write_text_file', 'refused unread']
type Sample = { peakKb: number; idleKb: number; ms: number }

const pageFiles = await buildPageScript('tests/e2e/fixtures/filesHostPage.ts', 'orvantaFiles')

async function sample(side: Side, dir: string): Promise<Sample> {
  const target = join(dir, 'course-export.md')
  writeFileSync(target, '')
  const host = await HostSession.start()
  try {
    await host.session.setTimeouts({ script: 600_000 })
    await host.session.execute(pageFiles)
    await dropFiles([target])
    // ASCII Markdown, flattened, so the payload is one byte per character on both sides.
    await host.session.run(
      `async (size) => {
        const piece = '## 00:12:34 The heat equation\\n- Fourier: the flux follows the gradient\\n'
        const text = piece.repeat(Math.ceil(size / piece.length)).slice(0, size)
        text.indexOf('\\0')
        window.__text = text
      }`,
      payload,
    )
    const [pid] = descendants(host.driver.pid ?? 0, 'orvanta')
    if (!pid) throw new Error('no host process below the driver')
    const idleKb = statusKb(pid, 'VmRSS')
    resetPeak(pid)
    const ms = await host.session.run<number>(
      `async (side, path) => {
        const start = performance.now()
        if (side === 'writeTextFile') {
          await window.orvantaFiles.writeTextFile(path, window.__text)
        } else if (side === 'write_text_file') {
          await window.__ORVANTA_HOST__.invoke('plugin:fs|write_text_file', { path, contents: window.__text })
        } else {
          const refused = await window.webkit.messageHandlers.orvanta.postMessage({
            token: 'not the token', name: 'plugin:fs|write_text_file',
            args: JSON.stringify({ path, contents: window.__text }),
          })
          if (!String(refused).includes('unknown caller')) throw new Error('not refused: ' + refused)
        }
        return performance.now() - start
      }`,
      side,
      target,
    )
    const peakKb = statusKb(pid, 'VmHWM')
    if (side !== 'refused unread' && statSync(target).size !== payload)
      throw new Error(`wrote ${statSync(target).size} bytes, not ${payload}`)
    return { peakKb, idleKb, ms }
  } finally {
    await host.stop()
    rmSync(target, { force: true })
  }
}

if (!process.env.DISPLAY) throw new Error('no display: run under xvfb-run -a')
const dir = mkdtempSync(join(tmpdir(), 'orvanta-bench-write-'))
const samples: Record<Side, Sample[]> = {
  writeTextFile: [],
  write_text_file: [],
  'refused unread': [],
}
const loads: string[] = []
try {
  for (let round = 0; round < rounds; round++) {
    const order = [...sides.slice(round % 3), ...sides.slice(0, round % 3)]
    for (const side of order) {
      samples[side].push(await sample(side, dir))
      loads.push(loadAverage())
    }
  }
} finally {
  rmSync(dir, { recursive: true, force: true })
}

line(`host: ${process.env.ORVANTA_BINARY}`)
line(
  `payload: ${mib(payload)} (${payload} bytes of ASCII), ${rounds} samples per side, a fresh host each`,
)
for (const side of sides) {
  const overIdle = samples[side].map((s) => (s.peakKb - s.idleKb) * 1024)
  line(
    `${side.padEnd(16)} peak over idle (min / median / max) ${spread(overIdle, mib)}, ` +
      `x payload ${spread(overIdle, (b) => (b / payload).toFixed(2))}; ` +
      `time ${spread(
        samples[side].map((s) => s.ms / 1000),
        (s) => `${s.toFixed(2)} s`,
      )}; ` +
      `idle ${mib(median(samples[side].map((s) => s.idleKb * 1024)))}`,
  )
}
const ratio = (side: Side) =>
  median(samples[side].map((s) => ((s.peakKb - s.idleKb) * 1024) / payload))
line(
  `goal: writeTextFile peak over idle <= 2x payload: median ${ratio('writeTextFile').toFixed(2)}x`,
)
line(`load average (1 5 15 min) after each sample: ${loads.join(' | ')}`)
