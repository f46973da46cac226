// Relay benchmark: the host's relays driven from its page through the bridge, beside direct libcurl
// calls from a bare process to the same loopback upstreams, in one run. Prints raw figures and
// the host's cost over the reference; bench/relay/README.md says what each figure means.
//   xvfb-run -a npx jiti bench/relay/run.ts        (ORVANTA_BINARY names the host, default build/orvanta-automation)
// BENCH_SECTIONS (default once,https,forward,streams,memory) picks the parts; BENCH_ROUNDS,
// BENCH_CALLS, BENCH_PIECES, BENCH_STREAMS, BENCH_BIG_ROUNDS, BENCH_BIG_MB and BENCH_STREAM_MIB
// size them.
//
// Clocks. The page's clock ticks in whole milliseconds, so per-call figures are taken on the
// upstream's clock instead: in a chain of back-to-back calls, the gap between writing answer k and
// receiving request k + 1 is one call's whole cost outside the upstream (answer delivered, next
// call made). The same gap in libcurl's chain is the reference; the host's gap k minus libcurl's
// gap k of the same round is what the host adds to that call (the paired difference). Stream
// pieces are timed from the upstream's write to the page's receipt on the page's clock, whose
// offset from the upstream's is bounded by the chain: each answer k reached the page after the
// upstream wrote it and before request k + 1 arrived. Each piece's time is therefore known within
// about two milliseconds (the tick plus the offset's bound); both ends are printed. Threads, CPU
// time and memory of the host's UI process are read from /proc.
import { execFileSync, spawn } from 'node:child_process'
import { mkdtempSync, readdirSync, readFileSync, readlinkSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { buildPageScript } from '../../tests/e2e/fixtures/pageScript'
import { createTestTls } from '../../tests/fakes/tosTls'
import { BenchUpstream, type OnceRecord } from './upstream'

const here = import.meta.dirname
const root = resolve(here, '../..')
const binary = resolve(process.env.ORVANTA_BINARY ?? join(root, 'build/orvanta-automation'))
process.env.ORVANTA_BINARY = binary
const sections = new Set(
  (process.env.BENCH_SECTIONS ?? 'once,https,forward,streams,memory').split(','),
)
const rounds = Number(process.env.BENCH_ROUNDS ?? 5)
const callsPerRound = Number(process.env.BENCH_CALLS ?? 250)
const piecesPerRound = Number(process.env.BENCH_PIECES ?? 300)
const concurrentStreams = Number(process.env.BENCH_STREAMS ?? 200)
const bigRounds = Number(process.env.BENCH_BIG_ROUNDS ?? 3)
const bigBytes = Number(process.env.BENCH_BIG_MB ?? 100) * 1_000_000
const streamBytes = Number(process.env.BENCH_STREAM_MIB ?? 1024) * 2 ** 20
const caBundle = process.env.ORVANTA_CA_BUNDLE ?? '/etc/ssl/certs/ca-certificates.crt'

const line = (text = '') => process.stdout.write(`${text}\n`)
const loadAverage = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')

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
/** min / median / max of per-round figures. */
const spread = (values: number[], digits = 3) =>
  `${Math.min(...values).toFixed(digits)} / ${percentile(values, 50).toFixed(digits)} / ${Math.max(...values).toFixed(digits)}`

function buildDirectClient(dir: string): string {
  const out = join(dir, 'direct_curl')
  execFileSync('c++', [
    ...['-O2', '-std=c++20', '-Wall', '-Wextra', '-Wpedantic', '-Werror'],
    ...[join(here, 'direct_curl.cpp'), '-o', out, '-lcurl', '-lssl', '-lcrypto'],
  ])
  return out
}

function direct<T>(client: string, args: string[], env: Record<string, string> = {}): Promise<T> {
  return new Promise((resolvePromise, reject) => {
    const child = spawn(client, args, {
      stdio: ['ignore', 'pipe', 'inherit'],
      env: { ...process.env, ...env },
    })
    let text = ''
    child.stdout.on('data', (data: Buffer) => (text += data.toString()))
    child.on('exit', (code) =>
      code === 0 ? resolvePromise(JSON.parse(text) as T) : reject(new Error(`direct_curl ${code}`)),
    )
  })
}

// The host's UI process, its threads, CPU time and memory, read from /proc.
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

/** CPU seconds (user + system) a thread has used. */
function cpuSecondsOf(pid: number, tid: number): number {
  const stat = readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8')
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ')
  return (Number(fields[11]) + Number(fields[12])) / 100 // clock ticks of 10 ms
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
const pageChain = `async (count, apiUrl, body) => {
  const bridge = window.__ORVANTA_HOST__
  const payload = { apiUrl, headers: { 'Content-Type': 'application/json' }, body }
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

const pageManyStreams = `async (count, apiUrl, pieces, intervalMs) => {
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
    payload: { apiUrl, headers, body: JSON.stringify({ bench: 'stream', id: 'm' + i, pieces, intervalMs }) },
  })))
  await Promise.race([allDone, new Promise((resolve) => setTimeout(resolve, 120000))])
  const ms = performance.now() - start
  for (const stop of stops) stop()
  return { done: done.size, errors, texts, ms }
}`

// The memory cases: a large request body, a large one-shot answer, a long stream, each counted
// only (the page keeps nothing of them).
const pageBigRequest = `async (bytes) => {
  const unit = '同学们好，今天我们讲傅里叶变换。'
  const content = unit.repeat(Math.ceil(bytes / new TextEncoder().encode(unit).length))
  const body = JSON.stringify({ model: 'deepseek-chat', messages: [{ role: 'user', content }] })
  const answer = await window.__ORVANTA_HOST__.invoke('proxy_llm', {
    payload: { apiUrl: '/api/llm/chat/completions', headers: { 'X-Bench': 'sink' }, body },
  })
  return answer.status
}`

// The same body as the page's own proxyLlm sends it: past a million units, through an upload address.
const pageBigRequestUploaded = `async (bytes) => {
  const unit = '同学们好，今天我们讲傅里叶变换。'
  const content = unit.repeat(Math.ceil(bytes / new TextEncoder().encode(unit).length))
  const body = JSON.stringify({ model: 'deepseek-chat', messages: [{ role: 'user', content }] })
  const answer = await window.orvantaRelays.proxyLlm({
    apiUrl: '/api/llm/chat/completions', headers: { 'X-Bench': 'sink' }, body,
  })
  return answer.status
}`

const pageBigAnswer = `async (bytes) => {
  const answer = await window.__ORVANTA_HOST__.invoke('proxy_llm', {
    payload: { apiUrl: '/api/llm/chat/completions', headers: { 'X-Bench': 'answer-' + bytes }, body: '{}' },
  }).catch((error) => ({ status: 0, body: String(error) }))
  return answer.status === 200 ? answer.body.length : 'failed: ' + answer.body
}`

const pageLongStream = `async (bytes) => {
  const bridge = window.__ORVANTA_HOST__
  let received = 0
  let failure = null
  let finish
  const finished = new Promise((resolve) => (finish = resolve))
  const stops = await Promise.all([
    bridge.listen('llm_stream_chunk', (e) => { if (e.payload.requestId === 'long') received += e.payload.chunk.length }),
    bridge.listen('llm_stream_error', (e) => { if (e.payload.requestId === 'long') failure = e.payload.message }),
    bridge.listen('llm_stream_done', (e) => { if (e.payload.requestId === 'long') finish() }),
  ])
  await bridge.invoke('start_proxy_llm_stream', { requestId: 'long', payload: {
    apiUrl: '/api/llm/chat/completions', headers: { 'X-Bench': 'stream-' + bytes }, body: '{}' } })
  await finished
  for (const stop of stops) stop()
  return failure ? 'failed: ' + failure : received
}`

const work = mkdtempSync(join(tmpdir(), 'orvanta-relay-bench-'))
const tls = createTestTls([])
const testCert = join(work, 'upstream.pem')
writeFileSync(testCert, tls.cert)
const upstream = new BenchUpstream()
const secure = new BenchUpstream({ key: tls.key, cert: tls.cert, host: 'localhost' })
await Promise.all([upstream.start(), secure.start()])
const client = buildDirectClient(work)
const trustFiles = `${caBundle}:${testCert}`
const sharedTrust = { ORVANTA_BENCH_TRUST: trustFiles, ORVANTA_BENCH_TRUST_MODE: 'store' }
const blobTrust = { ORVANTA_BENCH_TRUST: trustFiles, ORVANTA_BENCH_TRUST_MODE: 'blob' }
const { HostSession } = await import('../../tests/e2e/harness/host')
const host = await HostSession.start({
  env: {
    ORVANTA_LLM_CHAT_ORIGIN: upstream.origin,
    ORVANTA_LLM_RESPONSES_ORIGIN: secure.origin,
    ORVANTA_TEST_TLS_CERT: testCert,
    ORVANTA_TEST_TLS_HOSTS: 'localhost',
  },
})
await host.session.execute(
  await buildPageScript('tests/e2e/fixtures/relaysHostPage.ts', 'orvantaRelays'),
)
const raw: Record<string, unknown> = {}
const loads: string[] = [loadAverage()]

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
  const mainName = beforeRelays.find((thread) => thread.tid === hostPid)?.name
  const onceBody = JSON.stringify({ bench: 'once' })

  // Bounds on θ, the page clock's offset: a page reading c was taken at a true time in [c+θ, c+θ+1 ms).
  const offset = { low: -Infinity, high: Infinity }
  const chainGaps = (records: OnceRecord[]) =>
    records.slice(1).map((record, i) => record.received - records[i]!.answering)
  const hostChain = async (count: number, apiUrl: string, side: BenchUpstream) => {
    const from = side.once.length
    const resolved = await host.session.run<number[]>(pageChain, count, apiUrl, onceBody)
    const records = side.once.slice(from)
    if (side === upstream) {
      resolved.forEach((ms, k) => {
        const next = records[k + 1]
        offset.low = Math.max(offset.low, records[k]!.answering - ms * 1000 - 1000)
        if (next) offset.high = Math.min(offset.high, next.received - ms * 1000)
      })
    }
    return chainGaps(records)
  }
  const directLatencyUs: number[] = []
  const directChain = async (count: number, side: BenchUpstream, env = {}) => {
    const from = side.once.length
    const out = await direct<{ latencyNs: number[] }>(
      client,
      ['chain', side.url, String(count), onceBody],
      env,
    )
    if (side === upstream) directLatencyUs.push(...out.latencyNs.map((ns) => ns / 1000))
    return chainGaps(side.once.slice(from))
  }
  /** Per round: the host's gap k minus the reference's gap k. */
  const paired = (hostGaps: number[], referenceGaps: number[]) =>
    hostGaps.slice(0, referenceGaps.length).map((gap, k) => gap - referenceGaps[k]!)

  // The relay thread: the unnamed thread (it carries the process name) the first call starts.
  await hostChain(20, '/api/llm/chat/completions', upstream)
  const afterFirstRelay = threadsOf(hostPid)
  const before = new Set(beforeRelays.map((thread) => thread.tid))
  const relayThread = afterFirstRelay.find(
    (thread) => !before.has(thread.tid) && thread.name === mainName,
  )

  if (sections.has('once')) {
    await hostChain(100, '/api/llm/chat/completions', upstream)
    await directChain(100, upstream)
    directLatencyUs.length = 0
    const gaps = { host: [] as number[], direct: [] as number[], paired: [] as number[] }
    const roundP50: number[] = []
    const roundP99: number[] = []
    const bareBridgeMs: number[] = []
    for (let round = 0; round < rounds; round++) {
      const order = round % 2 === 0 ? ['host', 'direct'] : ['direct', 'host']
      const got: Record<string, number[]> = {}
      for (const side of order)
        got[side] = await (side === 'host'
          ? hostChain(callsPerRound, '/api/llm/chat/completions', upstream)
          : directChain(callsPerRound, upstream))
      const diffs = paired(got.host!, got.direct!)
      gaps.host.push(...got.host!)
      gaps.direct.push(...got.direct!)
      gaps.paired.push(...diffs)
      roundP50.push(percentile(diffs, 50) / 1000)
      roundP99.push(percentile(diffs, 99) / 1000)
      bareBridgeMs.push(await host.session.run<number>(pageBare, 200))
    }
    raw.onceGapsUs = gaps
    const h = summary(gaps.host)
    const d = summary(gaps.direct)
    const p = summary(gaps.paired)
    line(
      `proxy_llm one-shot calls over HTTP, cost outside the upstream per call (µs), ${rounds} rounds of ${callsPerRound}:`,
    )
    line(`  host (page → bridge → relay → upstream → page): ${describe(h)}`)
    line(`  direct libcurl:                                 ${describe(d)}`)
    line(`  paired difference host − libcurl, call by call: ${describe(p)}`)
    line(
      `  added by the host: p50 ${f3(p.p50 / 1000)} ms (goal < 1), p99 ${f3(p.p99 / 1000)} ms (goal < 5); ` +
        `per round p50 ${spread(roundP50)} ms, p99 ${spread(roundP99)} ms (min / median / max)`,
    )
    line(
      `  whole calls: libcurl client p50 ${f3(summary(directLatencyUs).p50 / 1000)} ms; ` +
        `the bridge alone (a command answered at once), page clock, per round ${spread(bareBridgeMs)} ms per round trip`,
    )
    line()
  }

  if (sections.has('https')) {
    const apiUrl = '/api/llm/responses'
    const probe = await host.session.run<string>(
      `(apiUrl, body) => window.__ORVANTA_HOST__.invoke('proxy_llm', { payload: { apiUrl, headers: {}, body } }).then((a) => 'status ' + a.status, (e) => String(e))`,
      apiUrl,
      onceBody,
    )
    if (probe !== 'status 200') {
      line(`HTTPS: skipped, the host does not trust the test upstream (${probe})`)
      line()
    } else {
      await hostChain(50, apiUrl, secure)
      await directChain(50, secure, sharedTrust)
      await directChain(20, secure, blobTrust)
      const gaps = { host: [] as number[], store: [] as number[], blob: [] as number[] }
      const pairedStore: number[] = []
      const roundP50: number[] = []
      const roundBlob: number[] = []
      const cpuBefore = relayThread ? cpuSecondsOf(hostPid, relayThread.tid) : NaN
      const calls = Math.max(20, Math.floor(callsPerRound / 2))
      for (let round = 0; round < rounds; round++) {
        const sides = ['host', 'store', 'blob']
        const order = sides.slice(round % 3).concat(sides.slice(0, round % 3))
        const got: Record<string, number[]> = {}
        for (const side of order) {
          got[side] = await (side === 'host'
            ? hostChain(calls, apiUrl, secure)
            : directChain(calls, secure, side === 'store' ? sharedTrust : blobTrust))
        }
        const diffs = paired(got.host!, got.store!)
        gaps.host.push(...got.host!)
        gaps.store.push(...got.store!)
        gaps.blob.push(...got.blob!)
        pairedStore.push(...diffs)
        roundP50.push(percentile(diffs, 50) / 1000)
        roundBlob.push((percentile(got.blob!, 50) - percentile(got.store!, 50)) / 1000)
      }
      const relayCpu = relayThread ? cpuSecondsOf(hostPid, relayThread.tid) - cpuBefore : NaN
      raw.httpsGapsUs = { ...gaps, pairedStore }
      const p = summary(pairedStore)
      line(
        `proxy_llm one-shot calls over HTTPS (a fresh TLS handshake each), ${rounds} rounds of ${calls}, µs:`,
      )
      line(`  host:                                         ${describe(summary(gaps.host))}`)
      line(`  direct libcurl, one shared trust store:       ${describe(summary(gaps.store))}`)
      line(`  direct libcurl, roots handed over per handle: ${describe(summary(gaps.blob))}`)
      line(`  paired difference host − libcurl (shared store): ${describe(p)}`)
      line(
        `  added by the host over HTTPS: p50 ${f3(p.p50 / 1000)} ms (goal < 1), p99 ${f3(p.p99 / 1000)} ms; ` +
          `per round p50 ${spread(roundP50)} ms (min / median / max)`,
      )
      line(
        `  what parsing the roots per connection costs libcurl (p50 per handle − p50 shared): per round ${spread(roundBlob)} ms`,
      )
      line(
        `  relay thread CPU for the ${rounds * calls} host calls: ${relayCpu.toFixed(2)} s (${f3((relayCpu * 1000) / (rounds * calls))} ms a call)`,
      )
      line()

      // 200 HTTPS streams at once: the relay thread's CPU time for all of them.
      const cpuStart = relayThread ? cpuSecondsOf(hostPid, relayThread.tid) : NaN
      secure.peakOpenStreams = 0
      const many = await host.session.run<{ done: number; errors: unknown[]; ms: number }>(
        `${pageManyStreams.replace('return { done: done.size, errors, texts, ms }', 'return { done: done.size, errors, ms }')}`,
        concurrentStreams,
        apiUrl,
        20,
        50,
      )
      const streamCpu = relayThread ? cpuSecondsOf(hostPid, relayThread.tid) - cpuStart : NaN
      const hostOpen = secure.peakOpenStreams
      secure.peakOpenStreams = 0
      const directMany = await direct<{ completed: number }>(
        client,
        [
          'streams',
          secure.url,
          String(concurrentStreams),
          JSON.stringify({ bench: 'stream', id: 'direct', pieces: 20, intervalMs: 50 }),
        ],
        sharedTrust,
      )
      line(`${concurrentStreams} concurrent HTTPS streams (20 pieces 50 ms apart each):`)
      line(
        `  host: ${many.done}/${concurrentStreams} done, ${many.errors.length} errors, ${hostOpen} open at once, ` +
          `${f3(many.ms / 1000)} s; relay thread busy ${streamCpu.toFixed(2)} s in total (goal < 1)`,
      )
      line(
        `  direct libcurl, shared store: ${directMany.completed}/${concurrentStreams} done, ${secure.peakOpenStreams} open at once`,
      )
      line()
    }
  }
  loads.push(loadAverage())

  if (sections.has('forward')) {
    // Stream pieces: the upstream's write time against the receipt time on each side.
    const pageReceipts: { written: number; atMs: number }[] = []
    const forwardDirect: number[] = []
    const streamBody = (id: string) =>
      JSON.stringify({ bench: 'stream', id, pieces: piecesPerRound, intervalMs: 3 })
    const roundP50: number[] = []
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
      const times = out.events.map(([seq, atUs]) => atUs - directWrites[seq]!)
      forwardDirect.push(...times)
      roundP50.push(percentile(times, 50) / 1000)
    }
    const forwardLow = pageReceipts.map(({ written, atMs }) => atMs * 1000 + offset.low - written)
    const forwardHigh = pageReceipts.map(
      ({ written, atMs }) => atMs * 1000 + offset.high + 1000 - written,
    )
    raw.forwardUs = { hostLow: forwardLow, hostHigh: forwardHigh, direct: forwardDirect, offset }
    const fl = summary(forwardLow)
    const fh = summary(forwardHigh)
    const fd = summary(forwardDirect)
    line(`stream pieces, upstream write → receipt (µs), pieces 3 ms apart:`)
    line(
      `  host, page receipt of "llm_stream_chunk": each true value lies between the two rows (whole-ms page clock, ` +
        `its offset known within ${f3((offset.high - offset.low) / 1000)} ms; a negative lower end only means "at least 0"):`,
    )
    line(`    at least: ${describe(fl)}`)
    line(`    at most:  ${describe(fh)}`)
    line(`  direct libcurl write callback: ${describe(fd)} (per round p50 ${spread(roundP50)} ms)`)
    line(
      `  host p50 between ${f3(fl.p50 / 1000)} and ${f3(fh.p50 / 1000)} ms (goal < 2), p99 between ${f3(fl.p99 / 1000)} and ${f3(fh.p99 / 1000)} ms; ` +
        `reference p50 ${f3(fd.p50 / 1000)} ms, p99 ${f3(fd.p99 / 1000)} ms`,
    )
    line()
  }

  if (sections.has('streams')) {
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
    }>(pageManyStreams, concurrentStreams, '/api/llm/chat/completions', pieces, intervalMs)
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
    // Threads that came with the relays: unnamed ones (they carry the process name) started by
    // the first relay call or during the streams. Named newcomers are WebKit's.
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
    line(
      `${concurrentStreams} concurrent streams over HTTP (${pieces} pieces ${intervalMs} ms apart each):`,
    )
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
    line()
  }
  loads.push(loadAverage())

  if (sections.has('memory')) {
    // Peak over idle: the peak is started over from the present size before each case.
    const peakOver = async (run: () => Promise<unknown>) => {
      const idle = memoryOf(hostPid).rssKiB
      writeFileSync(`/proc/${hostPid}/clear_refs`, '5')
      const outcome = await run()
      const after = memoryOf(hostPid)
      // What is still held once WebKit's own idle timers have run (its shared script context for
      // replies goes after about 10 s): up to 20 s, sooner when back within 8 MiB of idle.
      const settleUntil = Date.now() + 20_000
      while (memoryOf(hostPid).rssKiB > idle + 8192 && Date.now() < settleUntil)
        await new Promise((resolve) => setTimeout(resolve, 250))
      return {
        outcome,
        peakMiB: (after.hwmKiB - idle) / 1024,
        leftMiB: (after.rssKiB - idle) / 1024,
        settledMiB: (memoryOf(hostPid).rssKiB - idle) / 1024,
      }
    }
    const cases: [string, number, () => Promise<unknown>][] = [
      [
        `a ${bigBytes / 1e6} MB request body in the bridge message (page → upstream)`,
        bigBytes,
        () => host.session.run(pageBigRequest, bigBytes),
      ],
      [
        `a ${bigBytes / 1e6} MB request body through its upload address (page → upstream)`,
        bigBytes,
        () => host.session.run(pageBigRequestUploaded, bigBytes),
      ],
      [
        `a ${bigBytes / 1e6} MB one-shot answer (upstream → page)`,
        bigBytes,
        () => host.session.run(pageBigAnswer, bigBytes),
      ],
      [
        `a ${streamBytes / 2 ** 20} MiB stream (upstream → page)`,
        streamBytes,
        () => host.session.run(pageLongStream, streamBytes),
      ],
    ]
    line(
      `host UI process memory for large bodies, peak over idle, ${bigRounds} rounds (min / median / max):`,
    )
    for (const [label, bytes, run] of cases) {
      const peaks: number[] = []
      const left: number[] = []
      const settled: number[] = []
      const outcomes = new Set<string>()
      for (let round = 0; round < bigRounds; round++) {
        const seen = await peakOver(run)
        peaks.push(seen.peakMiB)
        left.push(seen.leftMiB)
        settled.push(seen.settledMiB)
        outcomes.add(typeof seen.outcome === 'number' ? 'ok' : String(seen.outcome))
      }
      const payloadMiB = bytes / 2 ** 20
      line(
        `  ${label}: payload ${payloadMiB.toFixed(1)} MiB; peak over idle ${spread(peaks, 1)} MiB = ` +
          `${spread(
            peaks.map((peak) => peak / payloadMiB),
            2,
          )} × the payload (goal ≤ 2); left after ${spread(left, 1)} MiB, settled ${spread(settled, 1)} MiB; ${[...outcomes].join(', ')}`,
      )
    }
    line()
  }
  loads.push(loadAverage())

  line(`== relay benchmark (host ${binary})`)
  line(
    `reference: direct libcurl (${client}), same upstreams, same run; upstreams ${upstream.url}, ${secure.url}`,
  )
  line(
    `load average (1 / 5 / 15 min) at start, after the calls, after the streams, at the end: ${loads.join('; ')}`,
  )
  const rawFile = join(work, 'raw.json')
  writeFileSync(rawFile, JSON.stringify(raw))
  line(`raw samples: ${rawFile}`)
} finally {
  await host.stop()
  await Promise.all([upstream.stop(), secure.stop()])
}
