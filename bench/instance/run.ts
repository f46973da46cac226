// Instance-socket benchmark: the bridge's round trip from the page with the instance socket quiet,
// beside the same with 25 local clients connected to it that never write (each one the host drops
// is replaced at once), sides alternated round by round in one run of one host.
//   xvfb-run -a npx jiti bench/instance/run.ts   (ORVANTA_BINARY names the host, default build/orvanta-automation)
// BENCH_ROUNDS (5) and BENCH_CALLS (50) size it; bench/instance/README.md says what it measures.
import { resolve } from 'node:path'
import { HostSession } from '../../tests/e2e/harness/host'
import { SilentCrowd } from '../../tests/e2e/harness/silentClients'
import { loadAverage, median, spread } from '../common/proc'

const rounds = Number(process.env.BENCH_ROUNDS ?? 5)
const calls = Number(process.env.BENCH_CALLS ?? 50)
const silent = 25
process.env.ORVANTA_BINARY = resolve(process.env.ORVANTA_BINARY ?? 'build/orvanta-automation')

const line = (text = '') => process.stdout.write(`${text}\n`)
const ms = (value: number) => value.toFixed(2)

// `calls` bridge calls one after another, timed in the page: the mean per call in ms. The call is
// refused by the host's command table at once, so the figure is the bridge and the main loop.
function timeCalls(host: HostSession): Promise<number> {
  return host.session.run<number>(
    `async (calls) => {
      const started = performance.now()
      for (let i = 0; i < calls; i++)
        await window.__ORVANTA_HOST__.invoke('proxy_llm', { payload: { apiUrl: '/none', headers: {}, body: '' } })
          .catch(() => undefined)
      return (performance.now() - started) / calls
    }`,
    calls,
  )
}

const host = await HostSession.start()
try {
  line(
    `instance socket: ${rounds} rounds of ${calls} bridge calls, quiet vs ${silent} silent clients`,
  )
  line(`load average at start: ${loadAverage()} (a shared machine: not evidence)`)
  const socket = `${host.dataDir}/instance.socket`
  const quiet: number[] = []
  const crowded: number[] = []
  let dropped = 0
  await timeCalls(host) // warm-up
  for (let round = 0; round < rounds; round++) {
    const sides = round % 2 === 0 ? ['quiet', 'crowded'] : ['crowded', 'quiet']
    for (const side of sides) {
      if (side === 'quiet') {
        quiet.push(await timeCalls(host))
        continue
      }
      const crowd = new SilentCrowd(socket, silent)
      await crowd.connected()
      crowded.push(await timeCalls(host))
      const last = crowd.stop()
      await Promise.all(last.map((client) => client.closed))
      dropped += crowd.dropped.length
    }
    line(
      `round ${round + 1}: quiet ${ms(quiet.at(-1)!)} ms, crowded ${ms(crowded.at(-1)!)} ms per call`,
    )
  }
  const ratio = median(crowded) / median(quiet)
  line()
  line(`quiet   per call (min / median / max): ${spread(quiet, ms)} ms`)
  line(`crowded per call (min / median / max): ${spread(crowded, ms)} ms`)
  line(
    `crowded / quiet (medians): ${ratio.toFixed(2)}; silent clients dropped by the host: ${dropped}`,
  )
  line(`load average at end: ${loadAverage()}`)
  // Each silent client used to hold the main loop 200 ms: 25 of them made a call take seconds.
  const goal = 1.5
  line(ratio <= goal ? `PASS: within ${goal}x of quiet` : `FAIL: over ${goal}x of quiet`)
  process.exitCode = ratio <= goal ? 0 : 1
} finally {
  await host.stop()
}
