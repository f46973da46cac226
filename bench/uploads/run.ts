// Host memory held by relay-body uploads a page never finishes, measured in the real host. Sides,
// in the same run, a fresh host for every sample, alternating which goes first:
//   unfinished  three uploads that each try to send BENCH_UPLOAD_MIB (default 512) in pieces of
//               12 MiB (as the page cuts them) and are never finished
//   finished    reference: one body of 60 MiB uploaded the same way and taken by a relay call,
//               the largest a page legitimately sends
// Printed: RSS over idle right after the uploads, and once the idle uploads have expired (the
// host under --automation with ORVANTA_TEST_UPLOAD_IDLE_MS=5000), with min / median / max.
// Goal: unfinished RSS over idle <= 256 MiB (what all relay bodies may hold at once), whatever
// was attempted; exits 1 when the median is past it.
//   xvfb-run -a -s "-screen 0 1600x1000x24" npx jiti bench/uploads/run.ts
import { join, resolve } from 'node:path'
import { RawUpstream } from '../../tests/e2e/fixtures/rawUpstream'
import { HostSession } from '../../tests/e2e/harness/host'
import { loadAverage, median, spread, statusKb } from '../common/proc'

const root = resolve(import.meta.dirname, '../..')
process.env.ORVANTA_BINARY = resolve(
  process.env.ORVANTA_BINARY ?? join(root, 'build/orvanta-automation'),
)
const rounds = Number(process.env.BENCH_ROUNDS ?? 3)
const attempted = Number(process.env.BENCH_UPLOAD_MIB ?? 512) * 2 ** 20
const goal = 256 * 2 ** 20
const line = (text = '') => process.stdout.write(`${text}\n`)
const mib = (bytes: number) => `${(bytes / 2 ** 20).toFixed(0)} MiB`

type Side = 'unfinished' | 'finished'
const sides: Side[] = ['unfinished', 'finished']
type Sample = { afterBytes: number; settledBytes: number }

const upstream = new RawUpstream()
await upstream.start()

async function sample(side: Side): Promise<Sample> {
  const host = await HostSession.start({
    env: { ORVANTA_LLM_RESPONSES_ORIGIN: upstream.origin, ORVANTA_TEST_UPLOAD_IDLE_MS: '5000' },
  })
  try {
    await host.session.setTimeouts({ script: 600_000 })
    const pid = host.hostPid()
    const idleKb = statusKb(pid, 'VmRSS')
    await host.session.run(
      `async (side, attempted) => {
        const bridge = window.__ORVANTA_HOST__
        const piece = 'x'.repeat(12 * 2 ** 20)
        const uploads = side === 'unfinished' ? 3 : 1
        for (let u = 0; u < uploads; u++) {
          const { id, url } = await bridge.invoke('open_relay_body', {})
          const send = (last) => bridge.invoke('upload_piece', { url, text: piece, last }).then(
            () => true,
            () => false,
          )
          if (side === 'unfinished') {
            for (let sent = 0; sent < attempted; sent += piece.length)
              if (!(await send(false))) break
          } else {
            for (let i = 0; i < 4; i++) await send(false)
            await send(true)
            await bridge.invoke('proxy_llm', {
              payload: { apiUrl: '/api/llm/responses', headers: {}, body: '' }, bodyUpload: id,
            })
          }
        }
      }`,
      side,
      attempted,
    )
    const afterKb = statusKb(pid, 'VmRSS')
    await new Promise((r) => setTimeout(r, 9000)) // past the idle bound and the sweep after it
    const settledKb = statusKb(pid, 'VmRSS')
    return { afterBytes: (afterKb - idleKb) * 1024, settledBytes: (settledKb - idleKb) * 1024 }
  } finally {
    await host.stop()
  }
}

if (!process.env.DISPLAY) throw new Error('no display: run under xvfb-run -a')
const samples: Record<Side, Sample[]> = { unfinished: [], finished: [] }
const loads: string[] = []
try {
  for (let round = 0; round < rounds; round++) {
    for (const side of round % 2 ? [...sides].reverse() : sides) {
      samples[side].push(await sample(side))
      loads.push(loadAverage())
    }
  }
} finally {
  await upstream.stop()
}

line(`host: ${process.env.ORVANTA_BINARY}`)
line(`unfinished: 3 uploads of ${mib(attempted)} attempted each; ${rounds} samples per side`)
for (const side of sides) {
  line(
    `${side.padEnd(11)} RSS over idle right after ${spread(
      samples[side].map((s) => s.afterBytes),
      mib,
    )}, once expired ${spread(
      samples[side].map((s) => s.settledBytes),
      mib,
    )} (min / median / max)`,
  )
}
const held = median(samples.unfinished.map((s) => s.afterBytes))
const reference = median(samples.finished.map((s) => s.afterBytes))
line(
  `unfinished / finished right after: ${(held / Math.max(reference, 1)).toFixed(2)}x; ` +
    `of what was attempted: ${(held / (3 * attempted)).toFixed(3)}`,
)
line(`goal: unfinished RSS over idle <= ${mib(goal)}: median ${mib(held)}`)
line(`load average (1 5 15 min) after each sample: ${loads.join(' | ')}`)
if (held > goal) process.exitCode = 1
