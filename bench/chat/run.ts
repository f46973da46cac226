// Builds the chat benchmark into one script with its stylesheet and runs it in the real host's web
// view, then prints each round, the spread over rounds and the ratio to the bare store write.
//   xvfb-run -a -s "-screen 0 1600x1000x24" npx jiti bench/chat/run.ts
// BENCH_ROUNDS (default 5), BENCH_PIECES_PER_FRAME (default 4).
import { existsSync } from 'node:fs'
import { loadavg } from 'node:os'
import { dirname, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import react from '@vitejs/plugin-react'
import { build, type Rolldown } from 'vite'
import type { createChatBench } from './bench'

const here = dirname(fileURLToPath(import.meta.url))
const root = resolve(here, '../..')
const rounds = Number(process.env.BENCH_ROUNDS ?? 5)
const perFrame = Number(process.env.BENCH_PIECES_PER_FRAME ?? 4)
const goalMs = 16

declare global {
  interface Window {
    orvantaChatBench: { createChatBench: typeof createChatBench }
    chatBench: ReturnType<typeof createChatBench>
  }
}

const batch = 100
/** Early is the median of the frames of the first `batch` pieces, late that of the last `batch`. */
interface PhaseTimes {
  early: number
  late: number
  max: number
}

interface ChatBenchReport {
  userAgent: string
  lectures: number
  storedChars: number
  pieces: number
  perFrame: number
  answerChars: number
  window: number
  rounds: {
    view: PhaseTimes
    bare: PhaseTimes
    channels: number
    messages: number
    /** Mean ms a frame in the chat's frame callback, and after it until drawn. */
    written: number
    after: number
    /** Mean ms of all drawn frames. */
    mean: number
    /** How many frames stored the answer, and the median of their times. */
    storedFrames: number
    storedMedian: number
    /** Median ms of one store write of the answer in the view (the action with its save). */
    storeMedian: number
  }[]
}

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b)
  const middle = Math.floor(sorted.length / 2)
  return sorted.length % 2 ? sorted[middle]! : (sorted[middle - 1]! + sorted[middle]!) / 2
}

// Times are per frame; `frames` of them cover `batch` pieces.
const phase = (times: number[], frames: number): PhaseTimes => ({
  early: median(times.slice(0, frames)),
  late: median(times.slice(-frames)),
  max: Math.max(...times),
})

/** The benchmark as one classic script, and the stylesheets its modules import. */
async function bundle(): Promise<{ code: string; css: string }> {
  const output = (await build({
    configFile: false,
    root,
    logLevel: 'warn',
    plugins: [react()],
    // Library mode leaves this to the consumer; the bundled React needs it settled.
    define: { 'process.env.NODE_ENV': JSON.stringify('production') },
    build: {
      write: false,
      minify: true,
      target: 'es2022',
      lib: { entry: resolve(here, 'bench.tsx'), formats: ['iife'], name: 'orvantaChatBench' },
    },
  })) as Rolldown.RolldownOutput | Rolldown.RolldownOutput[]
  const items = (Array.isArray(output) ? output : [output]).flatMap((entry) => entry.output)
  const chunk = items.find((item) => item.type === 'chunk')
  if (!chunk || chunk.type !== 'chunk') throw new Error('the benchmark did not build')
  const css = items
    .filter((item) => item.type === 'asset' && item.fileName.endsWith('.css'))
    .map((item) => (item.type === 'asset' ? String(item.source) : ''))
    .join('\n')
  return { code: chunk.code, css }
}

async function inHost(code: string, css: string): Promise<ChatBenchReport | string> {
  const binary = resolve(process.env.ORVANTA_BINARY ?? resolve(root, 'build/orvanta-automation'))
  if (!existsSync(binary)) return `skipped: no host binary at ${binary}`
  if (!process.env.DISPLAY) return 'skipped: no display (run under xvfb-run -a)'
  process.env.ORVANTA_BINARY = binary
  const { HostSession } = await import('../../tests/e2e/harness/host')
  const { readLibraryText } = await import('../../tests/e2e/harness/storedLibrary')
  // A fresh profile: the benchmark fills the origin's storage with its library.
  const host = await HostSession.start()
  try {
    await host.session.setTimeouts({ script: 600_000 })
    // WebKit carries every MessagePort message through its network process: counted from before
    // any of the page's code makes a channel.
    await host.session.execute(
      `const traffic = (window.orvantaPortTraffic = { channels: 0, messages: 0 })
       const Channel = MessageChannel
       window.MessageChannel = function MessageChannel() {
         traffic.channels++
         return new Channel()
       }
       const post = MessagePort.prototype.postMessage
       MessagePort.prototype.postMessage = function (...args) {
         traffic.messages++
         return post.apply(this, args)
       }
       const style = document.createElement('style')
       style.textContent = arguments[0]
       document.head.append(style)
       ${code}
       window.chatBench = orvantaChatBench.createChatBench(10, arguments[1])`,
      css,
      perFrame,
    )
    const page = <T>(body: string, ...args: unknown[]) => host.session.run<T>(body, ...args)
    const info = await page<Omit<ChatBenchReport, 'rounds' | 'storedChars' | 'window'>>(
      `async () => {
        const { pieces, perFrame, answerChars, lectures, userAgent } = window.chatBench
        return { pieces, perFrame, answerChars, lectures, userAgent }
      }`,
    )
    const frames = Math.ceil(batch / info.perFrame)
    const report: ChatBenchReport = { ...info, storedChars: 0, window: batch, rounds: [] }
    for (let round = 0; round < rounds; round++) {
      // The renderer and the highlighter load with the first answer of the view; not timed.
      await page('async () => window.chatBench.startView()')
      await page('(from, to) => window.chatBench.viewFrames(from, to)', 0, 200)
      await page('async () => window.chatBench.endView()')

      await page('async () => window.chatBench.startView()')
      const view: number[] = []
      for (let from = 0; from < info.pieces; from += batch) {
        view.push(
          ...(await page<number[]>(
            '(from, to) => window.chatBench.viewFrames(from, to)',
            from,
            from + batch,
          )),
        )
      }
      const traffic = await page<{ channels: number; messages: number }>(
        'async () => window.chatBench.viewTraffic()',
      )
      const phases = await page<{ written: number; after: number }>(
        'async () => window.chatBench.phases()',
      )
      const stored = await page<number[]>('async () => window.chatBench.storedFrames()')
      const stores = await page<number[]>('async () => window.chatBench.storeTimes()')
      await page('async () => window.chatBench.endView()')
      await page('async () => window.chatBench.startBare()')
      const bare: number[] = []
      for (let from = 0; from < info.pieces; from += batch) {
        bare.push(
          ...(await page<number[]>(
            '(from, to) => window.chatBench.bareFrames(from, to)',
            from,
            from + batch,
          )),
        )
      }
      report.rounds.push({
        view: phase(view, frames),
        bare: phase(bare, frames),
        channels: traffic.channels / view.length,
        messages: traffic.messages / view.length,
        written: phases.written / view.length,
        after: phases.after / view.length,
        mean: view.reduce((sum, time) => sum + time, 0) / view.length,
        storedFrames: stored.length,
        storedMedian: stored.length > 0 ? median(stored) : 0,
        storeMedian: stores.length > 0 ? median(stores) : 0,
      })
      process.stderr.write(`round ${round + 1} of ${rounds} done\n`)
    }
    // Through the library's layout (entries and an index inside the host), as the scenarios read it.
    report.storedChars = (await readLibraryText(host))?.length ?? 0
    return report
  } finally {
    await host.stop()
  }
}

const line = (text: string) => process.stdout.write(`${text}\n`)
const ms = (value: number) => value.toFixed(2).padStart(8)
const load = () =>
  loadavg()
    .map((value) => value.toFixed(2))
    .join(' ')

function spread(values: number[]) {
  const sorted = [...values].sort((a, b) => a - b)
  return {
    min: sorted[0]!,
    median: sorted[Math.floor(sorted.length / 2)]!,
    max: sorted[sorted.length - 1]!,
  }
}

function print(report: ChatBenchReport | string, loadBefore: string) {
  line('\n== real host (WebKitGTK)')
  if (typeof report === 'string') {
    line(report)
    return
  }
  line(report.userAgent)
  line(
    `${report.lectures} two-hour lectures, ${report.storedChars} chars stored; an answer of ` +
      `${report.answerChars} chars in ${report.pieces} pieces, ${report.perFrame} a frame; ` +
      `times are per drawn frame; early = median of the frames of the first ${report.window} ` +
      `pieces, late = median of those of the last ${report.window}`,
  )
  line(
    'round   view early   view late    view max   view mean   bare early   bare late  late ratio' +
      '  port msgs/frame  channels/frame  stored frames  their median',
  )
  report.rounds.forEach((round, i) => {
    const { view, bare, messages, channels } = round
    line(
      `${String(i + 1).padStart(5)}  ${ms(view.early)}  ${ms(view.late)}  ${ms(view.max)}  ` +
        `${ms(round.mean)}    ${ms(bare.early)}  ${ms(bare.late)}  ` +
        `${(view.late / bare.late).toFixed(2).padStart(9)}  ${messages.toFixed(2).padStart(15)}` +
        `  ${channels.toFixed(2).padStart(14)}  ${String(round.storedFrames).padStart(13)}` +
        `  ${ms(round.storedMedian)}`,
    )
  })
  const of = (pick: (round: ChatBenchReport['rounds'][number]) => number) =>
    spread(report.rounds.map(pick))
  const rows: [string, ReturnType<typeof spread>][] = [
    ['view early ms a frame', of((r) => r.view.early)],
    ['view late ms a frame', of((r) => r.view.late)],
    ['view slowest frame ms', of((r) => r.view.max)],
    ['view mean ms a frame', of((r) => r.mean)],
    ['frames that stored, median ms', of((r) => r.storedMedian)],
    ['one store write, median ms', of((r) => r.storeMedian)],
    ['mean ms a frame in the write', of((r) => r.written)],
    ['mean ms a frame after it', of((r) => r.after)],
    ['bare updateQAMessage early ms', of((r) => r.bare.early)],
    ['bare updateQAMessage late ms', of((r) => r.bare.late)],
    ['late ratio view / bare', of((r) => r.view.late / r.bare.late)],
  ]
  line(`\nover ${report.rounds.length} rounds              min    median       max`)
  for (const [label, s] of rows) {
    line(`${label.padEnd(30)} ${ms(s.min)}  ${ms(s.median)}  ${ms(s.max)}`)
  }
  const late = of((r) => r.view.late).median
  line(
    `\ngoal: under ${goalMs} ms a drawn frame at the end: ${late < goalMs ? 'met' : 'MISSED'} ` +
      `(median late ${late.toFixed(2)} ms)`,
  )
  line(`load average before: ${loadBefore}; after: ${load()}`)
}

const loadBefore = load()
const { code, css } = await bundle()
print(await inHost(code, css), loadBefore)
