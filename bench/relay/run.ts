// Relay benchmark: the host's relays driven from its page through the bridge, beside direct libcurl
// calls from a bare process to the same loopback upstream, in one run. Prints raw figures and
// the host's cost over the reference.
//   xvfb-run -a npx jiti bench/relay/run.ts        (ORVANTA_BINARY names the host, default build/orvanta)
//
// Clocks. The page's clock ticks in whole milliseconds, so per-call figures are taken on the
// upstream's clock instead: in a chain of back-to-back calls, the gap between writing answer k and
// receiving request k + 1 is one call's whole cost outside the upstream (answer delivered, next
// call made). The same gap in libcurl's chain is the reference; their difference is what the host
// adds. Stream pieces are timed from the upstream's write to the page's receipt on the page's
// clock, whose offset from the upstream's is bounded by the chain: each answer k reached the page
// after the upstream wrote it and before request k + 1 arrived. Each piece's time is therefore
// known within about two milliseconds (the tick plus the offset's bound); both ends are printed.
// Threads and memory of the host's UI process are read from /proc while the streams run.
import { execFileSync, spawn } from 'node:child_process'
import { mkdtempSync, readdirSync, readFileSync, readlinkSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { BenchUpstream, type OnceRecord } from './upstream'

const here = import.meta.dirname
const root = resolve(here, '../..')
const binary = resolve(process.env.ORVANTA_BINARY ?? join(root, 'build/orvanta'))
process.env.ORVANTA_BINARY = binary
const rounds = Number(process.env.BENCH_ROUNDS ?? 5)
const callsPerRound = Number(process.env.BENCH_CALLS ?? 250)
const piecesPerRound = Number(process.env.BENCH_PIECES ?? 300)
const concurrentStreams = Number(process.env.BENCH_STREAMS ?? 200)

const line = (text = '') => process.stdout.write(`${text}\n`)

function percentile(values: number[], p: number): number {
  const sorted = [...values].sort((a, b) => a - b)
  const rank = Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1))
  return sorted[rank] ?? NaN
}

function summary(values: number[]) {
  const mean = values.reduce((sum, value) => sum + value, 0) / values.length
  return {
    n: values.length,
    p50: percentile(values, 50),
    p90: percentile(values, 90),
    p99: percentile(values, 99),
    max: Math.max(...values),
    mean,
  }
}

const f3 = (value: number) => value.toFixed(3)
const describe = (s: ReturnType<typeof summary>) =>
  `n=${s.n} p50=${f3(s.p50)} p90=${f3(s.p90)} p99=${f3(s.p99)} max=${f3(s.max)} mean=${f3(s.mean)}`

function buildDirectClient(dir: string): string {
  const out = join(dir, 'direct_curl')
  execFileSync('c++', [
    ...['-O2', '-std=c++20', '-Wall', '-Wextra', '-Wpedantic', '-Werror'],
    ...[join(here, 'direct_curl.cpp'), '-o', out, '-lcurl'],
  ])
  return out
}

function direct<T>(client: string, args: string[]): Promise<T> {
  return new Promise((resolvePromise, reject) => {
    const child = spawn(client, args, { stdio: ['ignore', 'pipe', 'inherit'] })
    let text = ''
    child.stdout.on('data', (data: Buffer) => (text += data.toString()))
    child.on('exit', (code) =>
      code === 0 ? resolvePromise(JSON.parse(text) as T) : reject(new Error(`direct_curl ${code}`)),
    )
  })
}

// The host's UI process, its threads and memory, read from /proc.
function childrenOf(pid: number): number[] {
  return readdirSync('/proc')
    .filter((name) => /^\d+$/.test(name))
    .map(Number)
    .filter((candidate) => {
      try {
        const stat = readFileSync(`/proc/${candidate}/stat`, 'utf8')
        return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) === pid
      } catch {
        return false
      }
    })
}

type Thread = { tid: number; name: string }

function threadsOf(pid: number): Thread[] {
  return readdirSync(`/proc/${pid}/task`).flatMap((tid) => {
    try {
      return [
        { tid: Number(tid), name: readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim() },
      ]
    } catch {
      return [] // ended between the listing and the read
    }
  })
}

function memoryOf(pid: number): { rssKiB: number; hwmKiB: number } {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8')
  const field = (name: string) => Number(new RegExp(`${name}:\\s+(\\d+)`).exec(status)?.[1] ?? NaN)
  return { rssKiB: field('VmRSS'), hwmKiB: field('VmHWM') }
}

const names = (threads: Thread[]) => {
  const counts = new Map<string, number>()
  for (const { name } of threads) counts.set(name, (counts.get(name) ?? 0) + 1)
  return [...counts].map(([name, count]) => (count > 1 ? `${name}×${count}` : name)).join(', ')
}

// Page scripts, sent as text: they may use only their arguments and the bridge.
const pageChain = `async (count, body) => {
  const bridge = window.__ORVANTA_HOST__
  const payload = { apiUrl: '/api/llm/chat/completions', headers: { 'Content-Type': 'application/json' }, body }
  const resolved = []
  for (let i = 0; i < count; i++) {
    const answer = await bridge.invoke('proxy_llm', { payload })
    resolved.push(performance.timeOrigin + performance.now())
    if (answer.status !== 200) throw 'status ' + answer.status
  }
  return resolved
}`

// The bridge alone: a name the command table does not know is answered on the main thread.
const pageBare = `async (count) => {
  const bridge = window.__ORVANTA_HOST__
  const start = performance.now()
  for (let i = 0; i < count; i++) await bridge.invoke('orvanta_bench_nothing', {}).catch(() => undefined)
  return (performance.now() - start) / count
}`

const pageStream = `async (requestId, body) => {
  const bridge = window.__ORVANTA_HOST__
  const received = []
  let buffer = ''
  let finish
  const finished = new Promise((resolve) => (finish = resolve))
  const stops = await Promise.all([
    bridge.listen('llm_stream_chunk', (event) => {
      const now = performance.timeOrigin + performance.now()
      if (event.payload.requestId !== requestId) return
      buffer += event.payload.chunk
      for (let end = buffer.indexOf('\\n\\n'); end >= 0; end = buffer.indexOf('\\n\\n')) {
        const match = /"seq":(\\d+)/.exec(buffer.slice(0, end))
        buffer = buffer.slice(end + 2)
        if (match) received.push([Number(match[1]), now])
      }
    }),
    bridge.listen('llm_stream_error', (event) => {
      if (event.payload.requestId === requestId) finish('error: ' + event.payload.message)
    }),
    bridge.listen('llm_stream_done', (event) => {
      if (event.payload.requestId === requestId) finish(null)
    }),
  ])
  const payload = { apiUrl: '/api/llm/chat/completions', headers: { 'Content-Type': 'application/json', Accept: 'text/event-stream' }, body }
  await bridge.invoke('start_proxy_llm_stream', { requestId, payload })
  const failure = await finished
  for (const stop of stops) stop()
  if (failure) throw failure
  return received
}`

const pageManyStreams = `async (count, pieces, intervalMs) => {
  const bridge = window.__ORVANTA_HOST__
  const texts = {}
  const done = new Set()
  const errors = []
  let all
  const allDone = new Promise((resolve) => (all = resolve))
  const stops = await Promise.all([
    bridge.listen('llm_stream_chunk', (event) => {
      const id = event.payload.requestId
      texts[id] = (texts[id] ?? '') + event.payload.chunk
    }),
    bridge.listen('llm_stream_error', (event) => errors.push(event.payload)),
    bridge.listen('llm_stream_done', (event) => {
      done.add(event.payload.requestId)
      if (done.size === count) all()
    }),
  ])
  const headers = { 'Content-Type': 'application/json', Accept: 'text/event-stream' }
  const start = performance.now()
  await Promise.all(Array.from({ length: count }, (_, i) => bridge.invoke('start_proxy_llm_stream', {
    requestId: 'm' + i,
    payload: { apiUrl: '/api/llm/chat/completions', headers, body: JSON.stringify({ bench: 'stream', id: 'm' + i, pieces, intervalMs }) },
  })))
  await Promise.race([allDone, new Promise((resolve) => setTimeout(resolve, 120000))])
  const ms = performance.now() - start
  for (const stop of stops) stop()
  return { done: done.size, errors, texts, ms }
}`

const upstream = new BenchUpstream()
await upstream.start()
const work = mkdtempSync(join(tmpdir(), 'orvanta-relay-bench-'))
const client = buildDirectClient(work)
const { HostSession } = await import('../../tests/e2e/harness/host')
const host = await HostSession.start({ env: { ORVANTA_LLM_CHAT_ORIGIN: upstream.origin } })
const raw: Record<string, unknown> = {}

try {
  const [hostPid] = childrenOf(host.driver.pid ?? -1).filter((pid) => {
    try {
      return readlinkSync(`/proc/${pid}/exe`) === binary
    } catch {
      return false
    }
  })
  if (hostPid === undefined) throw new Error('the host process was not found')
  const beforeRelays = threadsOf(hostPid)
  const memoryAtStart = memoryOf(hostPid)
  const onceBody = JSON.stringify({ bench: 'once' })

  // One-shot calls: chains alternate between the two sides, after a warm-up of each.
  const gaps = { host: [] as number[], direct: [] as number[] }
  const directLatencyUs: number[] = []
  const bareBridgeMs: number[] = []
  // Bounds on θ, the page clock's offset: a page reading c was taken at a true time in [c+θ, c+θ+1 ms).
  const offset = { low: -Infinity, high: Infinity }
  const chainGaps = (records: OnceRecord[]) =>
    records.slice(1).map((record, i) => record.received - records[i]!.answering)
  const hostChain = async (count: number) => {
    const from = upstream.once.length
    const resolved = await host.session.run<number[]>(pageChain, count, onceBody)
    const records = upstream.once.slice(from)
    resolved.forEach((ms, k) => {
      const next = records[k + 1]
      offset.low = Math.max(offset.low, records[k]!.answering - ms * 1000 - 1000)
      if (next) offset.high = Math.min(offset.high, next.received - ms * 1000)
    })
    return chainGaps(records)
  }
  const directChain = async (count: number) => {
    const from = upstream.once.length
    const out = await direct<{ latencyNs: number[] }>(client, [
      'chain',
      upstream.url,
      String(count),
      onceBody,
    ])
    directLatencyUs.push(...out.latencyNs.map((ns) => ns / 1000))
    return chainGaps(upstream.once.slice(from))
  }
  await hostChain(100)
  await directChain(100)
  directLatencyUs.length = 0
  const afterFirstRelay = threadsOf(hostPid)
  for (let round = 0; round < rounds; round++) {
    const sides = round % 2 === 0 ? (['host', 'direct'] as const) : (['direct', 'host'] as const)
    for (const side of sides) {
      gaps[side].push(...(await (side === 'host' ? hostChain : directChain)(callsPerRound)))
    }
    bareBridgeMs.push(await host.session.run<number>(pageBare, 200))
  }
  raw.onceGapsUs = gaps

  // Stream pieces: the upstream's write time against the receipt time on each side.
  const pageReceipts: { written: number; atMs: number }[] = []
  const forwardDirect: number[] = []
  const streamBody = (id: string) =>
    JSON.stringify({ bench: 'stream', id, pieces: piecesPerRound, intervalMs: 3 })
  for (let round = 0; round < Math.max(2, Math.ceil(1000 / piecesPerRound)); round++) {
    const hostId = `forward-host-${round}`
    const received = await host.session.run<[number, number][]>(
      pageStream,
      hostId,
      streamBody(hostId),
    )
    const hostWrites = upstream.writes.get(hostId) ?? []
    for (const [seq, atMs] of received) {
      const written = hostWrites[seq]!
      pageReceipts.push({ written, atMs })
      // Nothing arrives before it was written.
      offset.low = Math.max(offset.low, written - atMs * 1000 - 1000)
    }
    const directId = `forward-direct-${round}`
    const out = await direct<{ events: [number, number][] }>(client, [
      'stream',
      upstream.url,
      streamBody(directId),
    ])
    const directWrites = upstream.writes.get(directId) ?? []
    for (const [seq, atUs] of out.events) forwardDirect.push(atUs - directWrites[seq]!)
  }
  const forwardLow = pageReceipts.map(({ written, atMs }) => atMs * 1000 + offset.low - written)
  const forwardHigh = pageReceipts.map(
    ({ written, atMs }) => atMs * 1000 + offset.high + 1000 - written,
  )
  raw.forwardUs = { hostLow: forwardLow, hostHigh: forwardHigh, direct: forwardDirect, offset }

  // Many streams at once: all must complete; threads and memory of the host while they run.
  const pieces = 20
  const intervalMs = 50
  let peakThreads: Thread[] = []
  let peakRssKiB = 0
  const seenDuring = new Map<number, string>()
  const memoryBefore = memoryOf(hostPid)
  const sampler = setInterval(() => {
    const threads = threadsOf(hostPid)
    for (const thread of threads) seenDuring.set(thread.tid, thread.name)
    if (threads.length > peakThreads.length) peakThreads = threads
    peakRssKiB = Math.max(peakRssKiB, memoryOf(hostPid).rssKiB)
  }, 10)
  upstream.peakOpenStreams = 0
  const many = await host.session.run<{
    done: number
    errors: unknown[]
    texts: Record<string, string>
    ms: number
  }>(pageManyStreams, concurrentStreams, pieces, intervalMs)
  clearInterval(sampler)
  const hostPeakOpen = upstream.peakOpenStreams
  const memoryAfter = memoryOf(hostPid)
  const intact = Object.entries(many.texts).filter(
    ([id, text]) => upstream.bodies.get(id) === text,
  ).length
  upstream.peakOpenStreams = 0
  const directMany = await direct<{
    completed: number
    bytes: number
    peakThreads: number
    peakRssKiB: number
  }>(client, [
    'streams',
    upstream.url,
    String(concurrentStreams),
    JSON.stringify({ bench: 'stream', id: 'direct', pieces, intervalMs }),
  ])
  const directPeakOpen = upstream.peakOpenStreams

  // Report.
  // Threads that came with the relays: unnamed ones (they carry the process name) started by the
  // first relay call or during the streams. Named newcomers are WebKit's (its JavaScript heap).
  const before = new Set(beforeRelays.map((thread) => thread.tid))
  const mainName = beforeRelays.find((thread) => thread.tid === hostPid)?.name
  const newcomers = [
    ...afterFirstRelay.filter((thread) => !before.has(thread.tid)),
    ...[...seenDuring]
      .filter(([tid]) => !afterFirstRelay.some((thread) => thread.tid === tid))
      .map(([tid, name]) => ({ tid, name })),
  ]
  const relayThreads = newcomers.filter((thread) => thread.name === mainName)
  const webkitNewcomers = newcomers.filter((thread) => thread.name !== mainName)
  const others = peakThreads.filter(
    (thread) => thread.tid !== hostPid && !relayThreads.some((relay) => relay.tid === thread.tid),
  )
  const h = summary(gaps.host)
  const d = summary(gaps.direct)
  const fl = summary(forwardLow)
  const fh = summary(forwardHigh)
  const fd = summary(forwardDirect)

  line(`== relay benchmark (host ${binary})`)
  line(`reference: direct libcurl (${client}), same upstream, same run; upstream ${upstream.url}`)
  line()
  line(
    `proxy_llm one-shot calls, cost outside the upstream per call (µs), ${rounds} rounds of ${callsPerRound}:`,
  )
  line(`  host (page → bridge → relay → upstream → page): ${describe(h)}`)
  line(`  direct libcurl:                                 ${describe(d)}`)
  line(
    `  added by the host: p50 ${f3((h.p50 - d.p50) / 1000)} ms (goal < 1), p99 ${f3((h.p99 - d.p99) / 1000)} ms (goal < 5); ` +
      `ratio p50 ${(h.p50 / d.p50).toFixed(2)}, p99 ${(h.p99 / d.p99).toFixed(2)}`,
  )
  line(
    `  whole calls: libcurl client p50 ${f3(summary(directLatencyUs).p50 / 1000)} ms, mean ${f3(summary(directLatencyUs).mean / 1000)} ms; ` +
      `the bridge alone (a command answered at once), page clock, median of round means ${f3(percentile(bareBridgeMs, 50))} ms per round trip`,
  )
  line()
  line(`stream pieces, upstream write → receipt (µs), pieces 3 ms apart:`)
  line(
    `  host, page receipt of "llm_stream_chunk": each true value lies between the two rows (whole-ms page clock, ` +
      `its offset known within ${f3((offset.high - offset.low) / 1000)} ms; a negative lower end only means "at least 0"):`,
  )
  line(`    at least: ${describe(fl)}`)
  line(`    at most:  ${describe(fh)}`)
  line(`  direct libcurl write callback: ${describe(fd)}`)
  line(
    `  host p50 between ${f3(fl.p50 / 1000)} and ${f3(fh.p50 / 1000)} ms (goal < 2), p99 between ${f3(fl.p99 / 1000)} and ${f3(fh.p99 / 1000)} ms; ` +
      `reference p50 ${f3(fd.p50 / 1000)} ms, p99 ${f3(fd.p99 / 1000)} ms`,
  )
  line()
  line(`${concurrentStreams} concurrent streams (${pieces} pieces ${intervalMs} ms apart each):`)
  line(
    `  host: ${many.done}/${concurrentStreams} done, ${intact} bodies intact, ${many.errors.length} errors, ` +
      `${hostPeakOpen} open at once at the upstream, ${f3(many.ms / 1000)} s`,
  )
  line(
    `  host UI process threads: ${beforeRelays.length} before any relay call, ${afterFirstRelay.length} after the first, ` +
      `peak ${peakThreads.length} during the streams`,
  )
  line(`    GTK main thread: ${hostPid}`)
  line(
    `    the relays' threads: ${relayThreads.length} (${relayThreads.map((t) => `${t.tid} ${t.name}`).join(', ') || 'none'}); goal <= 4 beyond the main thread`,
  )
  line(
    `    WebKit's threads that started meanwhile: ${webkitNewcomers.length} (${names(webkitNewcomers) || 'none'})`,
  )
  line(
    `    all other threads at the peak (WebKit, GLib, Mesa, storage): ${others.length}: ${names(others)}`,
  )
  line(
    `  host UI process memory: VmHWM ${memoryAtStart.hwmKiB} KiB at start, ${memoryBefore.hwmKiB} KiB before the streams, ` +
      `${memoryAfter.hwmKiB} KiB after (peak RSS sampled during ${peakRssKiB} KiB; +${memoryAfter.hwmKiB - memoryBefore.hwmKiB} KiB)`,
  )
  line(
    `  direct libcurl: ${directMany.completed}/${concurrentStreams} done, ${directPeakOpen} open at once, ` +
      `peak threads ${directMany.peakThreads}, VmHWM ${directMany.peakRssKiB} KiB`,
  )
  raw.threads = { beforeRelays, afterFirstRelay, peakThreads, newcomers }
  const rawFile = join(work, 'raw.json')
  writeFileSync(rawFile, JSON.stringify(raw))
  line()
  line(`raw samples: ${rawFile}`)
} finally {
  await host.stop()
  await upstream.stop()
}
