// Opening a semester: process start to the first paint of the page (the sidebar's rows are in
// it, since the library is read before the first render) with a library of 40 two-hour lectures
// beside an empty one, same run, rounds alternated. Both profiles are made by the real topic
// store and have been started before, so only the library differs.
//   xvfb-run -a -s "-screen 0 1600x1000x24 -noreset" npx jiti bench/storage/semester.ts
// (-noreset: the display must not reset between two starts, when no client is connected)
// BENCH_ROUNDS (default 20), BENCH_LECTURES (default 40). Goal: 40 lectures add < 300 ms.
// BENCH_BASELINE=path/to/an/older/orvanta also times that build on the same profiles, in the same
// rounds (its web-extension/ folder beside it), for a before and after in one run.
import { execFile, spawn } from 'node:child_process'
import { readFileSync, rmSync } from 'node:fs'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { promisify } from 'node:util'
import { buildSingleScript } from '../../tests/e2e/harness/bundle'

const here = dirname(fileURLToPath(import.meta.url))
const root = resolve(here, '../..')
const rounds = Number(process.env.BENCH_ROUNDS ?? 20)
const lectures = Number(process.env.BENCH_LECTURES ?? 40)
const run = promisify(execFile)
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))

const binary = resolve(process.env.ORVANTA_BINARY ?? resolve(root, 'build/orvanta-automation'))
if (!process.env.DISPLAY) throw new Error('no display: run under xvfb-run -a')
process.env.ORVANTA_BINARY = binary
const { HostSession } = await import('../../tests/e2e/harness/host')

const line = (text: string) => process.stdout.write(`${text}\n`)

// Fills a profile's library through the real topic store.
async function fill(count: number, openFirst = true): Promise<string> {
  const code = await buildSingleScript(
    {
      configFile: false,
      root: here,
      logLevel: 'warn',
      define: { 'process.env.NODE_ENV': JSON.stringify('production') },
      build: {
        write: false,
        minify: true,
        target: 'es2022',
        lib: { entry: resolve(here, 'fill.ts'), formats: ['iife'], name: 'orvantaFill' },
      },
    },
    'the library filler',
  )
  const host = await HostSession.start()
  try {
    await host.session.setTimeouts({ script: 600_000 })
    await host.session.execute(`(0, eval)(arguments[0])`, code)
    const chars = await host.session.execute<number>(
      'return orvantaFill.fillLibrary(arguments[0], arguments[1])',
      count,
      openFirst,
    )
    // The library is on disk once the storage holds all of it (the writer works behind): the
    // index, the topics' entries and their notes kept apart, as the page's storage gives them.
    const stored = await host.session.execute<number>(
      `const s = window.__ORVANTA_STORAGE__
       const indexText = s.getItem('orvanta-topic-index')
       const index = JSON.parse(indexText)
       let n = indexText.length
       for (const name of index.topics) {
         n += (s.getItem('orvanta-topic-entry:' + name) ?? '').length
         if (index.notes && Object.hasOwn(index.notes, name))
           n += (s.getItem('orvanta-topic-notes:' + name) ?? '').length
       }
       return n`,
    )
    const database = join(host.dataDir, 'page-storage.sqlite')
    for (let i = 0; ; i++) {
      const { stdout } = await run('sqlite3', [database, 'SELECT sum(length(value)) FROM entries'])
      if (Number(stdout.trim()) >= stored * 2) break
      if (i > 1200) throw new Error('the library did not reach the disk')
      await sleep(50)
    }
    line(
      `profile with ${count} lectures${openFirst && count ? ', the first open' : ''}: ` +
        `${((chars * 2) / 2 ** 20).toFixed(1)} MiB of text`,
    )
  } finally {
    await host.stop({ keepData: true })
  }
  return host.dataDir
}

const baseline = process.env.BENCH_BASELINE ? resolve(process.env.BENCH_BASELINE) : null
const builds = baseline ? { this: binary, baseline } : { this: binary }
type Build = keyof typeof builds

// Milliseconds from launching the host to its report of the first paint, and the page's own
// times in that report (since its navigation began; -1 where the page had none).
type Paint = { total: number; dcl: number; content: number; frame: number; painted: number }
function firstPaint(dataDir: string, build: string): Promise<Paint> {
  return new Promise((resolveTime, reject) => {
    const start = process.hrtime.bigint()
    const child = spawn(build, ['--data-dir', dataDir], {
      env: { ...process.env, ORVANTA_BENCH_FIRST_PAINT: '1' },
      stdio: ['ignore', 'pipe', 'inherit'],
    })
    let [seen, text] = [false, '']
    child.stdout.on('data', (chunk: Buffer) => {
      if (seen) return
      text += chunk.toString()
      const report = /first-paint (\{.*\})\n/.exec(text)
      if (!report) return
      seen = true
      const total = Number(process.hrtime.bigint() - start) / 1e6
      const page = JSON.parse(report[1] as string) as Partial<Record<keyof Paint, number>>
      const field = (name: keyof Paint) => page[name] ?? -1
      resolveTime({
        total,
        dcl: field('dcl'),
        content: field('content'),
        frame: field('frame'),
        painted: field('painted'),
      })
    })
    child.on('exit', (code) => {
      if (!seen) reject(new Error(`the host ended with ${code} before its first paint`))
    })
  })
}

const load = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')
const spread = (values: number[]) => {
  const sorted = [...values].sort((a, b) => a - b)
  const median = sorted[Math.floor(sorted.length / 2)] as number
  return `${(sorted[0] as number).toFixed(0)} / ${median.toFixed(0)} / ${(sorted.at(-1) as number).toFixed(0)}`
}

const sides = {
  full: await fill(lectures),
  closed: await fill(lectures, false),
  empty: await fill(0),
}

// What reading the whole library costs: every entry fetched from the host's storage, no parse,
// in a host started on the full profile (five passes; the host holds the entries once it has
// opened them). A start reads the heads instead and an entry once a bulky member of it is read;
// this is the read those heads keep out of the first paint.
async function libraryRead(dataDir: string): Promise<number[]> {
  const host = await HostSession.start({ dataDir })
  try {
    await host.waitForPage()
    return await host.session.execute<number[]>(
      `const s = window.__ORVANTA_STORAGE__
       const passes = []
       for (let pass = 0; pass < 5; pass++) {
         const start = performance.now()
         const index = JSON.parse(s.getItem('orvanta-topic-index'))
         for (const name of index.topics) s.getItem('orvanta-topic-entry:' + name)
         passes.push(performance.now() - start)
       }
       return passes`,
    )
  } finally {
    await host.stop({ keepData: true })
  }
}
const readMs = await libraryRead(sides.full)
type Side = keyof typeof sides
const orders: Side[][] = [
  ['full', 'closed', 'empty'],
  ['empty', 'full', 'closed'],
  ['closed', 'empty', 'full'],
]
try {
  line(`load average before: ${load()}`)
  const runs = Object.keys(builds) as Build[]
  const times = Object.fromEntries(
    runs.map((b) => [b, { full: [], closed: [], empty: [] } as Record<Side, number[]>]),
  ) as Record<Build, Record<Side, number[]>>
  const paints = Object.fromEntries(
    runs.map((b) => [b, { full: [], closed: [], empty: [] } as Record<Side, Paint[]>]),
  ) as Record<Build, Record<Side, Paint[]>>
  const added = Object.fromEntries(
    runs.map((b) => [b, { full: [] as number[], closed: [] as number[] }]),
  ) as Record<Build, { full: number[]; closed: number[] }>
  const loads: string[] = []
  for (let round = 0; round < rounds; round++) {
    for (const build of round % 2 === 0 ? runs : [...runs].reverse()) {
      const took = {} as Record<Side, number>
      for (const side of orders[round % orders.length] as Side[]) {
        const paint = await firstPaint(sides[side], builds[build] as string)
        took[side] = paint.total
        paints[build][side].push(paint)
      }
      for (const side of Object.keys(sides) as Side[]) times[build][side].push(took[side])
      added[build].full.push(took.full - took.empty)
      added[build].closed.push(took.closed - took.empty)
    }
    loads.push(load().split(' ')[0] as string)
  }
  line(`load average after:  ${load()}`)
  for (const build of runs) {
    const name = build === 'this' ? binary : `${baseline} (baseline)`
    line(`\n${name}`)
    line(`process start to first paint, ${rounds} rounds, order rotated (min / median / max ms)`)
    line(`  ${lectures} lectures, the first open  ${spread(times[build].full)}`)
    line(`  ${lectures} lectures, none open       ${spread(times[build].closed)}`)
    line(`  empty library                  ${spread(times[build].empty)}`)
    line(`  added per round, the first open  ${spread(added[build].full)} (goal < 300)`)
    line(`  added per round, none open       ${spread(added[build].closed)} (the library alone)`)
    // Where the page's time went, on its own clock: until DOMContentLoaded (the library read
    // from the host's storage and the code run), then to the root's first content as the hook
    // saw it (it runs once the page has loaded, so this includes the first render), to the first
    // frame's callbacks, and that frame's drawing until the next one.
    line("  where the page's time goes (medians, ms since its navigation):")
    for (const side of Object.keys(sides) as Side[]) {
      const of = (f: (p: Paint) => number) => spread(paints[build][side].map(f)).split(' / ')[1]
      line(
        `    ${side.padEnd(6)} DOMContentLoaded ${of((p) => p.dcl)}, content ${of((p) => p.content)}, ` +
          `first frame ${of((p) => p.frame)}, drawn ${of((p) => p.painted - p.frame)} later`,
      )
    }
    for (const side of Object.keys(sides) as Side[])
      line(`raw ${side}: ${times[build][side].map((t) => t.toFixed(0)).join(' ')}`)
  }
  line(
    `\nthe full library's entries read from the host's storage, no parse, as a start before the heads did (5 passes): ` +
      `${spread(readMs)} ms`,
  )
  line(`load average (1 min) per round: ${loads.join(' ')}`)
} finally {
  for (const dir of Object.values(sides)) rmSync(dir, { recursive: true, force: true })
}
