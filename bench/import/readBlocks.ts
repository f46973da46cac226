// The extractor's mounted input in isolation: a worker holding a core-sized WebAssembly memory
// reads a disk-backed file whole through the mount's read-ahead (web/transcription), once with
// each block left to the collector and once released when the next replaces it.
//   xvfb-run -a npx jiti bench/import/readBlocks.ts   (after `make host`; README.md)
// BENCH_ROUNDS (3), BENCH_FILE_MIB (512), BENCH_HOLD_MIB (256: the core's memory, touched).
import { mkdtempSync, rmSync, truncateSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { HostSession } from '../../tests/e2e/harness/host'
import { chooseFiles } from '../../tests/e2e/transcriptionHostPage'
import { installReadAhead, readAheadBytes } from '../../web/transcription/ffmpegCoreTuning'
import { descendants, loadAverage, median, spread, statusKb } from '../common/proc'

const rounds = Number(process.env.BENCH_ROUNDS ?? 3)
const fileMiB = Number(process.env.BENCH_FILE_MIB ?? 512)
const holdMiB = Number(process.env.BENCH_HOLD_MIB ?? 256)
const line = (text: string) => process.stdout.write(`${text}\n`)
const mib = (kb: number) => `${(kb / 1024).toFixed(0)} MiB`

// Reads the chosen file in the worker through the mount's own read-ahead, in FFmpeg's 32 KiB
// reads into the core-sized memory. Kept: the worker's ArrayBuffer has no \`transfer\`, so the
// read-ahead cannot release a block and leaves it to the collector, as before it did.
const readInWorker = `async (hold, release) => {
  const source = \`
    const installReadAhead = ${installReadAhead.toString()}
    onmessage = ({ data: [file, hold, release, blockSize] }) => {
      if (!release) delete ArrayBuffer.prototype.transfer
      const memory = new WebAssembly.Memory({ initial: hold * 16 })
      new Uint8Array(memory.buffer).fill(1)
      const fs = { stream_ops: {} }
      installReadAhead(fs, new FileReaderSync(), blockSize)
      const stream = { node: { contents: file, size: file.size } }
      const heap = new Uint8Array(memory.buffer)
      for (let at = 0; fs.stream_ops.read(stream, heap, 0, 32 * 1024, at) > 0; at += 32 * 1024);
      postMessage(0)
    }\`
  const worker = new Worker(URL.createObjectURL(new Blob([source])))
  const file = document.getElementById('read-blocks').files[0]
  await new Promise((done) => {
    worker.onmessage = done
    worker.postMessage([file, hold, release, ${readAheadBytes}])
  })
  worker.terminate()
}`

const work = mkdtempSync(join(tmpdir(), 'orvanta-bench-read-'))
const file = join(work, 'lecture.bin')
writeFileSync(file, '')
truncateSync(file, fileMiB * 1024 * 1024)
const host = await HostSession.start()
try {
  const web = descendants(host.driver.pid ?? 0, 'WebKitWebProces')
  const anon = () => Math.max(...web.map((p) => statusKb(p, 'RssAnon')))
  await host.session.execute(
    `const input = document.createElement('input')
     input.type = 'file'; input.id = 'read-blocks'; document.body.append(input)`,
  )
  await chooseFiles(host, '#read-blocks', [file])
  const peaks = { kept: [] as number[], released: [] as number[] }
  for (let round = 0; round < rounds; round++) {
    const order =
      round % 2 === 0 ? (['kept', 'released'] as const) : (['released', 'kept'] as const)
    for (const variant of order) {
      await new Promise((r) => setTimeout(r, 1000))
      const before = anon()
      let peak = before
      const sampler = setInterval(() => (peak = Math.max(peak, anon())), 20)
      await host.session.run(readInWorker, holdMiB, variant === 'released')
      clearInterval(sampler)
      peaks[variant].push(peak - before - holdMiB * 1024)
    }
  }
  line(
    `== ${fileMiB} MiB read in 4 MiB blocks beside ${holdMiB} MiB of core memory, ${rounds} rounds`,
  )
  line(`   web process anonymous peak over idle and the held memory (min / median / max)`)
  line(`   load average ${loadAverage()}: a figure above half the cores' load is no evidence`)
  line(`blocks left to the collector  ${spread(peaks.kept, mib)}`)
  line(`blocks released when replaced ${spread(peaks.released, mib)}`)
  const ratio = median(peaks.released) / median(peaks.kept)
  line(`released / kept (medians)     ${ratio.toFixed(2)}`)
  const bounded = median(peaks.released) < 0.1 * fileMiB * 1024
  line(`  ${bounded ? 'ok  ' : 'MISS'} released blocks hold under a tenth of the file`)
  if (!bounded) process.exitCode = 1
} finally {
  await host.stop()
  rmSync(work, { recursive: true, force: true })
}
