// Real-size lectures and libraries in the real host, drop beside pick in the same run (README.md).
//   bench/import/run.sh [BUILD]
// Import: a 60-minute and a two-hour 720p lecture (H.264 + AAC, made with ffmpeg, deleted after),
// each imported by a real GTK drop and through the sidebar's file input (WebDriver hands it a
// disk-backed File, as the picker does), rounds alternating the order, a fresh host per import.
// No credentials are set, so each road ends after extraction. Times are page clock from the
// moment the page hears of the file (the host's drop event, the input's change event).
// Sidebar: libraries of 40, 1,000 and 10,000 topics, opened (reload → first frame with rows) and
// clicked (click → the frame after it).
// BENCH_ROUNDS (3), BENCH_MINUTES (60,120), BENCH_TOPICS (40,1000,10000), BENCH_CLICKS (30),
// BENCH_CAP_S (900: an import still running then counts as not finished).
import { execFileSync } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { dropFiles } from '../../tests/e2e/harness/desktop'
import { HostSession } from '../../tests/e2e/harness/host'
import { readingSource, seedLibrary } from '../../tests/e2e/harness/storedLibrary'
import { chooseFiles } from '../../tests/e2e/transcriptionHostPage'
import { descendants, loadAverage, median, resetPeak, spread, statusKb } from '../common/proc'

const rounds = Number(process.env.BENCH_ROUNDS ?? 3)
const list = (text: string) => text.split(',').filter(Boolean).map(Number)
const minutes = list(process.env.BENCH_MINUTES ?? '60,120')
const libraries = list(process.env.BENCH_TOPICS ?? '40,1000,10000')
const clicks = Number(process.env.BENCH_CLICKS ?? 30)
const capMs = Number(process.env.BENCH_CAP_S ?? 900) * 1000
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))
const line = (text: string) => process.stdout.write(`${text}\n`)
const MiB = 1024 * 1024
const failures: string[] = []

function check(ok: boolean, what: string) {
  line(`  ${ok ? 'ok  ' : 'MISS'} ${what}`)
  if (!ok) failures.push(what)
}

// ---- lectures ----------------------------------------------------------------------------------

function ffmpeg(args: string[]) {
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-nostdin', '-y', ...args], {
    stdio: ['ignore', 'ignore', 'inherit'],
  })
}

/** A two-minute 720p clip at a constant rate, repeated by stream copy to `length` minutes. */
function makeLecture(dir: string, length: number): string {
  const clip = join(dir, 'clip.mp4')
  try {
    statSync(clip)
  } catch {
    ffmpeg([
      ...['-f', 'lavfi', '-i', 'testsrc2=size=1280x720:rate=25:duration=120'],
      ...['-f', 'lavfi', '-i', 'sine=frequency=220:sample_rate=44100:duration=120'],
      ...['-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-g', '250'],
      ...['-b:v', '1300k', '-minrate', '1300k', '-maxrate', '1300k', '-bufsize', '2600k'],
      ...['-x264-params', 'nal-hrd=cbr', '-c:a', 'aac', '-b:a', '128k', '-ac', '2', clip],
    ])
  }
  const path = join(dir, `lecture-${length}min.mp4`)
  ffmpeg(['-stream_loop', '-1', '-i', clip, '-t', String(length * 60), '-c', 'copy', path])
  return path
}

// ---- one import --------------------------------------------------------------------------------

type Road = 'pick' | 'drop'
type Timeline = {
  shown?: number
  stored?: number
  extracted?: number
  status?: string
  progress?: number
}
type ImportRun = Timeline & {
  finished: boolean
  webKb: number
  networkKb: number
  /** Where the web process's memory rose: per step, its peak over idle by kind of page. */
  webSteps: Record<Step, Resident>
  /** The same for the network process, which keeps IndexedDB and serves the blobs' bytes. */
  networkSteps: Record<Step, Resident>
  /** The load average as the import ended. */
  load: string
  /** The web process's anonymous memory over idle as extraction passed a quarter, a half, ... */
  webByProgress: string[]
  /** Bytes each process read and wrote through system calls per step (rchar / wchar). */
  io: Record<'storing' | 'extracting', Record<Process, { read: number; written: number }>>
}

type Process = 'host' | 'web' | 'network'
// Bytes a process has read and written through system calls, from files and pipes alike: a
// road that copies the file once more shows it here as the file's size again.
function ioBytes(pids: number[]) {
  let read = 0
  let written = 0
  for (const pid of pids) {
    try {
      const io = readFileSync(`/proc/${pid}/io`, 'utf8')
      read += Number(/^rchar: (\d+)/m.exec(io)?.[1] ?? 0)
      written += Number(/^wchar: (\d+)/m.exec(io)?.[1] ?? 0)
    } catch {
      // gone meanwhile
    }
  }
  return { read, written }
}

// Storing the file in the media database, then extracting its audio (the mounted input, and the
// player's source of the stored video), then what is still held once extraction has ended.
type Step = 'storing' | 'extracting' | 'held after'
// Anonymous memory (the page's heaps, copies of bytes), mapped files, shared memory (IPC).
const kinds = ['RssAnon', 'RssFile', 'RssShmem'] as const
type Resident = Record<'VmRSS' | (typeof kinds)[number], number>
const resident = (pid: number): Resident => ({
  VmRSS: statusKb(pid, 'VmRSS'),
  RssAnon: statusKb(pid, 'RssAnon'),
  RssFile: statusKb(pid, 'RssFile'),
  RssShmem: statusKb(pid, 'RssShmem'),
})

// Page clock from the moment the page hears of the file: the sidebar row, the stored video, the
// end of extraction (the topic leaves "extracting"), as the user and the library see them.
const recorder = `async () => {
  const t = (window.__bench = {})
  const since = () => performance.now() - t.start
  await window.__ORVANTA_HOST__.listen('orvanta://drag-drop', (e) => {
    if (e.payload.type === 'drop') t.start ??= performance.now()
  })
  document.addEventListener('change', (e) => {
    if (e.target.matches('[data-import-input]')) t.start ??= performance.now()
  }, true)
  new MutationObserver(() => {
    if (t.start !== undefined && t.shown === undefined && document.querySelector('[data-sidebar] [data-topic-id]'))
      t.shown = since()
  }).observe(document.body, { subtree: true, childList: true })
  const storage = window.__ORVANTA_STORAGE__ ?? localStorage
  const readLibrary = ${readingSource}
  t.timer = setInterval(async () => {
    if (t.start === undefined) return
    const { text } = await readLibrary((key) => storage.getItem(key))
    const topic = JSON.parse(text ?? 'null')?.state?.topics?.[0]
    if (!topic) return
    if (topic.videoFileId && t.stored === undefined) t.stored = since()
    t.progress = topic.audioExtractProgress
    if (topic.audioStatus !== 'extracting' && t.extracted === undefined) {
      t.extracted = since()
      t.status = topic.audioStatus
    }
  }, 20)
}`

async function importOnce(road: Road, lecture: string): Promise<ImportRun> {
  const host = await HostSession.start()
  try {
    await host.session.setTimeouts({ script: capMs + 60_000 })
    await host.session.run(recorder)
    const pid = host.driver.pid ?? 0
    const web = descendants(pid, 'WebKitWebProces')
    const network = descendants(pid, 'WebKitNetworkPr')
    const all = [...web, ...network]
    const processes: Record<Process, number[]> = { host: [host.hostPid()], web, network }
    const ioNow = () =>
      Object.fromEntries(
        Object.entries(processes).map(([name, pids]) => [name, ioBytes(pids)]),
      ) as Record<Process, { read: number; written: number }>
    const ioSince = (
      from: Record<Process, { read: number; written: number }>,
      to: Record<Process, { read: number; written: number }>,
    ) =>
      Object.fromEntries(
        Object.keys(processes).map((name) => {
          const p = name as Process
          return [p, { read: to[p].read - from[p].read, written: to[p].written - from[p].written }]
        }),
      ) as Record<Process, { read: number; written: number }>
    await sleep(1000) // settle after the page's own start
    const idle = new Map(all.map((p) => [p, statusKb(p, 'VmRSS')]))
    const residentIdle = new Map(all.map((p) => [p, resident(p)]))
    for (const p of all) resetPeak(p)
    const peak = new Map(idle)
    let step: Step = 'storing'
    // Rising with the extraction's progress is the mounted input; at once, the player's source.
    const quarters = [0.25, 0.5, 0.75]
    const webByProgress: string[] = []
    const anonOverIdle = () =>
      Math.max(0, ...web.map((p) => statusKb(p, 'RssAnon') - (residentIdle.get(p)?.RssAnon ?? 0)))
    const zero = (): Resident => ({ VmRSS: 0, RssAnon: 0, RssFile: 0, RssShmem: 0 })
    const noSteps = (): Record<Step, Resident> => ({
      storing: zero(),
      extracting: zero(),
      'held after': zero(),
    })
    const webSteps = noSteps()
    const networkSteps = noSteps()
    const sampleSteps = () => {
      for (const [pids, steps] of [
        [web, webSteps],
        [network, networkSteps],
      ] as const)
        for (const p of pids) {
          const now = resident(p)
          const before = residentIdle.get(p) ?? zero()
          const into = steps[step]
          for (const kind of ['VmRSS', ...kinds] as const)
            into[kind] = Math.max(into[kind], now[kind] - before[kind])
        }
    }
    const sampler = setInterval(() => {
      for (const p of all) peak.set(p, Math.max(peak.get(p) ?? 0, statusKb(p, 'VmRSS')))
      sampleSteps()
    }, 50)
    const ioBefore = ioNow()
    let ioStored = ioBefore
    if (road === 'drop') await dropFiles([lecture])
    else await chooseFiles(host, '[data-import-input]', [lecture])
    const end = Date.now() + capMs
    let timeline: Timeline = {}
    while (Date.now() < end) {
      timeline = await host.session.execute<Timeline>('return window.__bench')
      if (timeline.stored !== undefined && step === 'storing') {
        step = 'extracting'
        ioStored = ioNow()
      }
      while (quarters.length > 0 && (timeline.progress ?? 0) >= quarters[0]!)
        webByProgress.push(`${quarters.shift()! * 100} % ${mib(anonOverIdle())}`)
      if (timeline.extracted !== undefined) break
      await sleep(250)
    }
    clearInterval(sampler)
    const ioEnded = ioNow()
    step = 'held after'
    sampleSteps()
    const over = (pids: number[]) =>
      Math.max(
        0,
        ...pids.map((p) => Math.max(peak.get(p) ?? 0, statusKb(p, 'VmHWM')) - (idle.get(p) ?? 0)),
      )
    return {
      ...timeline,
      finished: timeline.extracted !== undefined,
      webKb: over(web),
      networkKb: over(network),
      webSteps,
      networkSteps,
      load: loadAverage(),
      webByProgress,
      io: { storing: ioSince(ioBefore, ioStored), extracting: ioSince(ioStored, ioEnded) },
    }
  } finally {
    await host.stop()
  }
}

const seconds = (ms: number) => `${(ms / 1000).toFixed(2)} s`
const mib = (kb: number) => `${(kb / 1024).toFixed(0)} MiB`

async function benchImport(length: number, lecture: string) {
  const bytes = statSync(lecture).size
  const runs: Record<Road, ImportRun[]> = { pick: [], drop: [] }
  for (let round = 0; round < rounds; round++) {
    const order: Road[] = round % 2 === 0 ? ['drop', 'pick'] : ['pick', 'drop']
    for (const road of order) runs[road].push(await importOnce(road, lecture))
  }
  line(`\n== ${length}-minute lecture, ${(bytes / MiB).toFixed(0)} MiB, ${rounds} rounds each`)
  line(`   (min / median / max; load average now ${loadAverage()})`)
  const row = (label: string, pick: string, drop: string, ratio: string) =>
    line(`${label.padEnd(24)}${pick.padEnd(36)}${drop.padEnd(36)}${ratio}`)
  row('', 'pick', 'drop', 'drop / pick (medians)')
  const figures: [string, (r: ImportRun) => number | undefined, (v: number) => string][] = [
    ['topic shown', (r) => r.shown, seconds],
    ['video stored', (r) => r.stored, seconds],
    ['extraction done', (r) => r.extracted, seconds],
    ['web peak over idle', (r) => r.webKb, mib],
    ['network peak over idle', (r) => r.networkKb, mib],
  ]
  const medians: Record<string, { pick: number; drop: number }> = {}
  for (const [label, of, format] of figures) {
    const values = (road: Road) =>
      runs[road].map(of).filter((v): v is number => v !== undefined && Number.isFinite(v))
    const text = (road: Road) => {
      const v = values(road)
      const missing = runs[road].length - v.length
      return (v.length ? spread(v, format) : '–') + (missing ? ` (${missing} unfinished)` : '')
    }
    const pick = values('pick')
    const drop = values('drop')
    const m = { pick: pick.length ? median(pick) : NaN, drop: drop.length ? median(drop) : NaN }
    medians[label] = m
    row(label, text('pick'), text('drop'), (m.drop / m.pick).toFixed(2))
  }
  line(`statuses after extraction: ${[...runs.pick, ...runs.drop].map((r) => r.status).join(', ')}`)
  const bySteps = (steps: Record<Step, Resident>) =>
    Object.entries(steps)
      .map(
        ([step, r]) =>
          `${step} ${mib(r.VmRSS)} (${mib(r.RssAnon)} / ${mib(r.RssFile)} / ${mib(r.RssShmem)})`,
      )
      .join('; ')
  line('over idle by step, each round (resident: anonymous / mapped files / shared):')
  for (const road of ['pick', 'drop'] as const)
    runs[road].forEach((run, round) => {
      line(`  ${road} ${round + 1} (load ${run.load}):`)
      line(`    web ${bySteps(run.webSteps)}`)
      line(`    network ${bySteps(run.networkSteps)}`)
      line(`    web anonymous while extracting: ${run.webByProgress.join(', ')}`)
      for (const [step, byProcess] of Object.entries(run.io))
        line(
          `    read / written while ${step}: ` +
            Object.entries(byProcess)
              .map(([name, io]) => `${name} ${mib(io.read / 1024)} / ${mib(io.written / 1024)}`)
              .join(', '),
        )
    })
  check(
    runs.drop.every((r) => r.finished),
    `every dropped ${length}-minute lecture is extracted within ${capMs / 1000} s`,
  )
  for (const label of ['topic shown', 'video stored', 'extraction done']) {
    const m = medians[label]!
    // Sub-second figures are compared with 0.1 s of slack: that much is scheduling noise.
    check(m.drop <= 1.2 * m.pick + (m.pick < 1000 ? 100 : 0), `${label}: drop within 1.2× of pick`)
  }
  check(medians['topic shown']!.drop < 1000, 'topic shown within a second of the drop')
  for (const label of ['web peak over idle', 'network peak over idle']) {
    const m = medians[label]!
    // Memory figures within 1.2× of pick, with 64 MiB of slack for the page's own variation.
    check(m.drop <= 1.2 * m.pick + 64 * 1024, `${label}: drop within 1.2× of pick`)
    if (bytes >= 1e9)
      for (const road of ['pick', 'drop'] as const)
        check((m[road] * 1024) / bytes < 0.5, `${label}: ${road} below half the file`)
  }
}

// ---- sidebar -----------------------------------------------------------------------------------

function library(count: number) {
  const now = Date.now()
  const statuses = ['done', 'extracting', 'error', 'upload_error', 'transcribing']
  const topics = Array.from({ length: count }, (_, i) => {
    const createdAt = now - i * 60_000
    const session = `s-${i}`
    return {
      title: `第 ${count - i} 讲 线性代数与矩阵分析`,
      videoDuration: 5400,
      playbackRate: 1,
      lastPlaybackTime: 0,
      transcripts: [],
      outline: '',
      mindmap: { nodes: [], edges: [] },
      notes: null,
      qaList: [],
      audioStatus: statuses[i % statuses.length],
      audioExtractProgress: (i % 100) / 100,
      asrDebug: null,
      outlineStatus: i % 3 ? 'done' : 'idle',
      outlineError: null,
      id: `topic-${i}`,
      qaSessions: [
        { id: session, title: '2026-01-01 08:00', messages: [], createdAt, updatedAt: createdAt },
      ],
      activeQASessionId: session,
      enhanceStatus: 'idle',
      enhanceProgress: null,
      createdAt,
      updatedAt: createdAt,
      videoFileId: `video:topic-${i}`,
    }
  })
  return { state: { topics, activeTopicId: null }, version: 6 }
}

// Reload, then the page clock when a frame first shows rows (navigation start is 0).
const openProbe = `async () => new Promise((resolve) => {
  const check = () =>
    document.querySelector('[data-sidebar] [data-topic-id]') ? resolve(performance.now()) : requestAnimationFrame(check)
  check()
})`

// Clicks rows spread over the drawn ones; each time is click → the frame after it is painted.
const clickProbe = `async (count) => {
  const times = []
  const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)))
  for (let i = 0; i < count; i++) {
    const rows = [...document.querySelectorAll('[data-sidebar] [data-topic-id]')]
    const row = rows[(i * 7 + 3) % rows.length]
    const start = performance.now()
    row.click()
    await frame()
    times.push(performance.now() - start)
    if (row.getAttribute('aria-current') !== 'true') throw new Error('the row did not become active')
  }
  return times
}`

async function benchSidebar() {
  const host = await HostSession.start()
  const results = new Map<number, { open: number[]; click: number[] }>()
  try {
    await host.session.setTimeouts({ script: 600_000 })
    for (const count of libraries) {
      const text = JSON.stringify(library(count))
      const open: number[] = []
      const click: number[] = []
      // Stored as one value, then taken over into entries by a first change (a click), as a
      // library the page has written is stored: every measured open reads that.
      await seedLibrary(host, text)
      await host.session.refresh()
      await host.session.run<number>(openProbe)
      await host.session.run<number[]>(clickProbe, 1)
      for (let round = 0; round < rounds; round++) {
        await host.session.refresh()
        open.push(await host.session.run<number>(openProbe))
        click.push(...(await host.session.run<number[]>(clickProbe, clicks)))
      }
      results.set(count, { open, click })
    }
  } finally {
    await host.stop()
  }
  line(`\n== sidebar, ${rounds} opens and ${rounds * clicks} clicks per library`)
  line(`   (min / median / max; load average now ${loadAverage()})`)
  const reference = results.get(libraries[0]!)!
  for (const [count, { open, click }] of results) {
    line(
      `${String(count).padStart(6)} topics: open ${spread(open, seconds)} ` +
        `(${(median(open) / median(reference.open)).toFixed(2)}× ${libraries[0]}), ` +
        `click ${spread(click, (v) => `${v.toFixed(1)} ms`)} ` +
        `(${(median(click) / median(reference.click)).toFixed(2)}× ${libraries[0]})`,
    )
    if (count === 1000) {
      check(median(open) < 1000, '1,000 topics: open to the sidebar drawn < 1 s')
      check(median(click) < 50, '1,000 topics: a click < 50 ms')
    }
  }
}

// ---- main --------------------------------------------------------------------------------------

if (!process.env.DISPLAY) throw new Error('no display: run under xvfb-run -a')
line(
  `host: ${process.env.ORVANTA_BINARY ?? 'build/orvanta-automation'}; load average ${loadAverage()}`,
)
const work = mkdtempSync(join(tmpdir(), 'orvanta-bench-import-'))
try {
  for (const length of minutes) {
    const lecture = makeLecture(work, length)
    await benchImport(length, lecture)
    rmSync(lecture)
  }
} finally {
  rmSync(work, { recursive: true, force: true })
}
if (libraries.length > 0) await benchSidebar()
line(failures.length ? `\n${failures.length} goal(s) missed` : '\nall goals met')
process.exitCode = failures.length ? 1 : 0
