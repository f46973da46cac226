// Builds the storage benchmark and runs it in the real host under Xvfb: library changes with 1 to
// 40 two-hour lectures, the start-up read after a restart, and a 2 GiB video through the media
// store. Prints raw figures and ratios against a plain JSON.stringify + write of the same state.
//   xvfb-run -a -s "-screen 0 1600x1000x24" npx jiti bench/storage/run.ts
// BENCH_ROUNDS (default 9), BENCH_LECTURES (default 1,5,10,40), BENCH_BLOB_MIB (default 2048,
// 0 skips the blob).
import { closeSync, existsSync, mkdtempSync, openSync, rmSync, writeSync } from 'node:fs'
import { loadavg, tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import type { BlobReport, LibraryReport, ReadReport } from './bench'
import { buildSingleScript } from '../../tests/e2e/harness/bundle'
import { readLibraryFromDatabase } from '../../tests/e2e/harness/storedLibrary'

const here = dirname(fileURLToPath(import.meta.url))
const root = resolve(here, '../..')
const rounds = Number(process.env.BENCH_ROUNDS ?? 9)
const counts = (process.env.BENCH_LECTURES ?? '1,5,10,40').split(',').map(Number)
const blobMiB = Number(process.env.BENCH_BLOB_MIB ?? 2048)
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))
const load = () =>
  loadavg()
    .map((v) => v.toFixed(2))
    .join(' ')

async function bundle(): Promise<string> {
  return buildSingleScript(
    {
      configFile: false,
      root: here,
      logLevel: 'warn',
      define: { 'process.env.NODE_ENV': JSON.stringify('production') },
      build: {
        write: false,
        minify: true,
        target: 'es2022',
        lib: { entry: resolve(here, 'bench.ts'), formats: ['iife'], name: 'orvantaStorageBench' },
      },
    },
    'the benchmark',
  )
}

const binary = resolve(process.env.ORVANTA_BINARY ?? resolve(root, 'build/orvanta-automation'))
if (!existsSync(binary)) throw new Error(`no host binary at ${binary}`)
if (!process.env.DISPLAY) throw new Error('no display: run under xvfb-run -a')
process.env.ORVANTA_BINARY = binary
const { HostSession } = await import('../../tests/e2e/harness/host')
type Host = Awaited<ReturnType<typeof HostSession.start>>

const line = (text: string) => process.stdout.write(`${text}\n`)
const ms = (value: number | null, width = 9) =>
  (value === null ? 'refused' : value.toFixed(3)).padStart(width)
const mib = (bytes: number) => (bytes / 2 ** 20).toFixed(1)

async function inject(host: Host, code: string) {
  await host.session.execute(`(0, eval)(arguments[0])`, code)
}

// Waits until the writer thread has put the library of `chars` UTF-16 units on disk.
async function onDisk(dataDir: string, chars: number) {
  for (let i = 0; i < 600; i++) {
    if ((await readLibraryFromDatabase(dataDir))?.length === chars) return
    await sleep(50)
  }
  throw new Error('the library did not reach the disk')
}

function printLibrary(report: LibraryReport) {
  line(report.userAgent)
  line(
    `one lecture: ${report.lectureChars} chars; median of ${report.rounds} batches of ${report.batch}`,
  )
  line(
    'lectures  stored MiB  updateTopic ms  of which serialise  setItem ms  (UTF-8 encode ms)' +
      '  plain+host ms  ratio  plain+localStorage ms',
  )
  for (const c of report.changes) {
    line(
      `${String(c.lectures).padStart(8)}  ${mib(c.storedChars * 2).padStart(10)}` +
        `  ${ms(c.storeMs, 14)}  ${ms(c.serialiseMs, 18)}  ${ms(c.setItemMs, 10)}` +
        `  ${ms(c.utf8Ms, 17)}  ${ms(c.plainHostMs, 13)}` +
        `  ${(c.storeMs / c.plainHostMs).toFixed(2).padStart(5)}  ${ms(c.plainLocalStorageMs, 21)}`,
    )
  }
}

function printRead(report: ReadReport) {
  const spread = (values: number[]) => {
    const sorted = [...values].sort((a, b) => a - b)
    const at = (i: number) => (sorted[i] as number).toFixed(1)
    return `${at(0)} / ${at(Math.floor(sorted.length / 2))} / ${at(sorted.length - 1)}`
  }
  const total = report.getItemMs.map(
    (get, i) => get + (report.parseMs[i] as number) + (report.repairMs[i] as number),
  )
  line(
    `start-up read of ${report.topics} lectures (${mib(report.storedChars * 2)} MiB), ` +
      `${total.length} rounds (min / median / max ms; load average ${load()}):`,
  )
  line(`  the storage's getItem calls       ${spread(report.getItemMs)}`)
  line(`  parsing them                      ${spread(report.parseMs)}`)
  line(`  the store's repair pass           ${spread(report.repairMs)}`)
  line(`  together                          ${spread(total)}`)
  line(`  reference: JSON.parse of the text in memory  ${spread(report.parseOnlyMs)}`)
}

function makeVideoFile(mibs: number): string {
  const folder = mkdtempSync(join(tmpdir(), 'orvanta-bench-video-'))
  const path = join(folder, 'lecture.mp4')
  const chunk = Buffer.alloc(64 * 2 ** 20)
  for (let i = 0; i < chunk.length; i += 4) chunk.writeUInt32LE((i * 2654435761) >>> 0, i)
  const fd = openSync(path, 'w')
  try {
    for (let written = 0; written < mibs; written += 64)
      writeSync(fd, chunk, 0, Math.min(64, mibs - written) * 2 ** 20)
  } finally {
    closeSync(fd)
  }
  return path
}

// Hands a file to a file input the way WebDriver does for a user's pick: the page gets a File
// backed by the disk, as an import does.
async function chooseFile(host: Host, path: string) {
  await host.session.execute(`
    const input = document.createElement('input')
    input.type = 'file'
    input.id = 'orvanta-bench-file'
    document.body.prepend(input)`)
  const call = async (path: string, body: unknown) => {
    const r = await fetch(`${host.session.base}/session/${host.session.id}${path}`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify(body),
    })
    const json = (await r.json()) as { value: Record<string, string> }
    if (!r.ok) throw new Error(JSON.stringify(json.value))
    return json.value
  }
  const element = await call('/element', { using: 'css selector', value: '#orvanta-bench-file' })
  const id = Object.values(element)[0]
  await call(`/element/${id}/value`, { text: path })
}

function printBlob(report: BlobReport) {
  line(
    `video blob: stored ${mib(report.size)} MiB (${report.type}) in ${(report.saveMs / 1000).toFixed(1)} s, ` +
      `read back ${mib(report.readSize)} MiB (${report.readType}) in ${report.getMs.toFixed(0)} ms: ` +
      (report.readSize === report.size && report.readType === report.type ? 'equal' : 'DIFFERENT'),
  )
}

const code = await bundle()
const first = await HostSession.start()
const dataDir = first.dataDir
let video = ''
let firstStopped = false
try {
  await first.session.setTimeouts({ script: 600_000 })
  await inject(first, code)
  line('\n== real host (WebKitGTK), library changes through the topic store')
  const library = await first.session.execute<LibraryReport>(
    'return orvantaStorageBench.runLibraryBench(arguments[0], arguments[1])',
    counts,
    rounds,
  )
  printLibrary(library)
  const stored = library.changes.at(-1)?.storedChars ?? 0
  await onDisk(dataDir, stored)
  firstStopped = true
  await first.stop({ keepData: true })

  const second = await HostSession.start({ dataDir })
  try {
    await second.session.setTimeouts({ script: 600_000 })
    await inject(second, code)
    line('\n== start-up after a restart')
    printRead(await second.session.execute<ReadReport>('return orvantaStorageBench.readLibrary()'))
    if (blobMiB > 0) {
      line('\n== media store')
      video = makeVideoFile(blobMiB)
      await chooseFile(second, video)
      printBlob(
        await second.session.run<BlobReport>(
          `async () => orvantaStorageBench.storeVideo(document.getElementById('orvanta-bench-file'))`,
        ),
      )
    }
  } finally {
    await second.stop({ keepData: true })
  }
} finally {
  if (!firstStopped) await first.stop({ keepData: true })
  rmSync(dataDir, { recursive: true, force: true })
  if (video) rmSync(dirname(video), { recursive: true, force: true })
}
