// Host memory and time of a big `write_text_file` (an export of a long course), measured in the
// real host: the page writes a 300 MiB text to a dropped file through the bridge, and the host UI
// process's peak resident size over its idle level is printed beside the payload size. The
// reference, in the same run: the same text posted to the bridge's message handler with a wrong
// token, which the host refuses without reading its arguments: what WebKit's message transfer
// alone costs the host. A fresh host for every sample; the two sides alternate which goes first.
// Goal: peak over idle <= 2x the payload.
//   xvfb-run -a -s "-screen 0 1600x1000x24" npx jiti bench/write/run.ts
// ORVANTA_BINARY names the host (default build/orvanta); BENCH_ROUNDS (default 3) samples per side;
// BENCH_WRITE_MIB (default 300) the payload.
import { mkdtempSync, rmSync, statSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { dropFiles } from '../../tests/e2e/harness/desktop'
import { HostSession } from '../../tests/e2e/harness/host'
import { descendants, loadAverage, median, resetPeak, spread, statusKb } from '../common/proc'

const root = resolve(import.meta.dirname, '../..')
process.env.ORVANTA_BINARY = resolve(process.env.ORVANTA_BINARY ?? join(root, 'build/orvanta'))
const rounds = Number(process.env.BENCH_ROUNDS ?? 3)
const payload = Number(process.env.BENCH_WRITE_MIB ?? 300) * 2 ** 20
const line = (text = '') => process.stdout.write(`${text}\n`)
const mib = (bytes: number) => `${(bytes / 2 ** 20).toFixed(0)} MiB`

type Side = 'write_text_file' | 'refused unread'
type Sample = { peakKb: number; idleKb: number; ms: number }

async function sample(side: Side, dir: string): Promise<Sample> {
  const target = join(dir, 'course-export.md')
  writeFileSync(target, '')
  const host = await HostSession.start()
  try {
    await host.session.setTimeouts({ script: 600_000 })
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
        if (side === 'write_text_file') {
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
    if (side === 'write_text_file' && statSync(target).size !== payload)
      throw new Error(`wrote ${statSync(target).size} bytes, not ${payload}`)
    return { peakKb, idleKb, ms }
  } finally {
    await host.stop()
    rmSync(target, { force: true })
  }
}

if (!process.env.DISPLAY) throw new Error('no display: run under xvfb-run -a')
const dir = mkdtempSync(join(tmpdir(), 'orvanta-bench-write-'))
const samples: Record<Side, Sample[]> = { write_text_file: [], 'refused unread': [] }
const loads: string[] = []
try {
  for (let round = 0; round < rounds; round++) {
    const order: Side[] =
      round % 2 ? ['refused unread', 'write_text_file'] : ['write_text_file', 'refused unread']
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
for (const side of ['write_text_file', 'refused unread'] as Side[]) {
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
  `goal: write_text_file peak over idle <= 2x payload: median ${ratio('write_text_file').toFixed(2)}x`,
)
line(`load average (1 5 15 min) after each sample: ${loads.join(' | ')}`)
