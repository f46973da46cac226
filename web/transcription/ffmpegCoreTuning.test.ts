import { execFileSync } from 'node:child_process'
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { pathToFileURL } from 'node:url'
import { afterEach, describe, expect, it, onTestFinished, vi } from 'vitest'
import {
  growByDoubling,
  installReadAhead,
  tunedCoreSource,
  type MemFs,
  type WorkerFs,
} from './ffmpegCoreTuning'

// Scaled down from the real 4 MiB blocks and 32 KiB reads; the rule does not depend on sizes.
const KiB = 1024
const BLOCK = 64 * KiB

// A mounted file as the worker sees it: slices are tagged with their range, and the reader
// answers a tagged slice with those bytes of the file, counting its calls.
function mountedFile(size: number) {
  const bytes = Uint8Array.from({ length: size }, (_, i) => (i * 7 + (i >> 12)) & 0xff)
  const contents = {
    size,
    slice: (start: number, end: number) => ({ start, end }) as unknown as Blob,
  } as unknown as Blob
  const reads: [number, number][] = []
  const reader = {
    readAsArrayBuffer(blob: Blob) {
      const { start, end } = blob as unknown as { start: number; end: number }
      reads.push([start, end])
      return bytes.slice(start, end).buffer
    },
  }
  return { bytes, stream: { node: { contents, size } }, reader, reads }
}

function workerFs(): WorkerFs {
  return { stream_ops: { read: () => -1 } }
}

describe('installReadAhead', () => {
  it('serves a sequential pass in small reads from one read per block', () => {
    const file = mountedFile(2.5 * BLOCK + 123)
    const fs = workerFs()
    installReadAhead(fs, file.reader, BLOCK)
    const out = new Uint8Array(file.bytes.length)
    let position = 0
    for (;;) {
      const n = fs.stream_ops.read(file.stream, out, position, 8 * KiB, position)
      if (n === 0) break
      position += n
    }
    expect(position).toBe(file.bytes.length)
    expect(Buffer.from(out).equals(Buffer.from(file.bytes))).toBe(true)
    expect(file.reads).toEqual([
      [0, BLOCK],
      [BLOCK, 2 * BLOCK],
      [2 * BLOCK, 2.5 * BLOCK + 123],
    ])
  })

  it('releases each block once the next one replaces it, keeping the one in use', () => {
    // The web view's ArrayBuffer has transfer(); this Node may not: detaching stands in for it.
    const prototype = ArrayBuffer.prototype as { transfer?: (length: number) => ArrayBuffer }
    const own = prototype.transfer
    prototype.transfer ??= function (this: ArrayBuffer, length: number) {
      return structuredClone(this, { transfer: [this] }).slice(0, length)
    }
    onTestFinished(() => {
      prototype.transfer = own
    })
    const file = mountedFile(3 * BLOCK)
    const handed: ArrayBuffer[] = []
    const reader = {
      readAsArrayBuffer: (blob: Blob) => {
        const buffer = file.reader.readAsArrayBuffer(blob)
        handed.push(buffer)
        return buffer
      },
    }
    const fs = workerFs()
    installReadAhead(fs, reader, BLOCK)
    const out = new Uint8Array(3 * BLOCK)
    for (let position = 0; position < 3 * BLOCK; position += 8 * KiB)
      fs.stream_ops.read(file.stream, out, position, 8 * KiB, position)
    expect(handed.map((buffer) => buffer.byteLength)).toEqual([0, 0, BLOCK])
    expect(Buffer.from(out).equals(Buffer.from(file.bytes))).toBe(true)
  })

  it.each([
    {
      name: 'a seek back refills from the new position',
      reads: [
        [2 * BLOCK, 100],
        [100, 100],
      ],
      blocks: [
        [2 * BLOCK, 3 * BLOCK],
        [100, BLOCK + 100],
      ],
    },
    {
      name: 'a read across the block end refills from its start',
      reads: [
        [0, 100],
        [BLOCK - 10, 20],
      ],
      blocks: [
        [0, BLOCK],
        [BLOCK - 10, 2 * BLOCK - 10],
      ],
    },
    {
      name: 'a read longer than a block is read whole',
      reads: [[0, 1.5 * BLOCK]],
      blocks: [[0, 1.5 * BLOCK]],
    },
    {
      name: 'reads inside the block cost nothing more',
      reads: [
        [1000, 10],
        [2000, 10],
        [BLOCK + 980, 20],
      ],
      blocks: [[1000, BLOCK + 1000]],
    },
  ])('$name', ({ reads, blocks }) => {
    const file = mountedFile(4 * BLOCK)
    const fs = workerFs()
    installReadAhead(fs, file.reader, BLOCK)
    for (const [position, length] of reads as [number, number][]) {
      const out = new Uint8Array(length + 2)
      expect(fs.stream_ops.read(file.stream, out, 1, length, position)).toBe(length)
      const expected = file.bytes.subarray(position, position + length)
      expect(Buffer.from(out.subarray(1, length + 1)).equals(Buffer.from(expected))).toBe(true)
      expect([out[0], out[length + 1]]).toEqual([0, 0])
    }
    expect(file.reads).toEqual(blocks)
  })

  it('answers 0 at and past the end and a short count before it', () => {
    const file = mountedFile(1000)
    const fs = workerFs()
    installReadAhead(fs, file.reader, BLOCK)
    const out = new Uint8Array(64)
    expect(fs.stream_ops.read(file.stream, out, 0, 64, 1000)).toBe(0)
    expect(fs.stream_ops.read(file.stream, out, 0, 64, 5000)).toBe(0)
    expect(fs.stream_ops.read(file.stream, out, 0, 64, 990)).toBe(10)
    expect(out.subarray(0, 10)).toEqual(file.bytes.subarray(990))
  })

  it('keeps a block per file', () => {
    const [a, b] = [mountedFile(2 * BLOCK), mountedFile(2 * BLOCK)]
    const fs = workerFs()
    const reads: string[] = []
    const reader = {
      readAsArrayBuffer: (blob: Blob) => {
        const file = a.stream.node.contents === (blob as unknown as { owner: Blob }).owner ? a : b
        reads.push(file === a ? 'a' : 'b')
        return file.reader.readAsArrayBuffer(blob)
      },
    }
    for (const file of [a, b]) {
      const { contents } = file.stream.node
      const slice = contents.slice.bind(contents)
      contents.slice = (start, end) => Object.assign(slice(start, end), { owner: contents })
    }
    installReadAhead(fs, reader, BLOCK)
    const out = new Uint8Array(16)
    for (const file of [a, b, a, b]) fs.stream_ops.read(file.stream, out, 0, 16, 100)
    expect(reads).toEqual(['a', 'b'])
  })
})

describe('growByDoubling', () => {
  it.each([
    { held: 0, asked: 100, given: 100 },
    { held: BLOCK, asked: BLOCK + 1, given: 2 * BLOCK },
    { held: BLOCK, asked: 3 * BLOCK, given: 3 * BLOCK },
    { held: 4 * BLOCK, asked: 3 * BLOCK, given: 3 * BLOCK },
  ])(
    'asks for $given when $held bytes are held and $asked are needed',
    ({ held, asked, given }) => {
      const expand = vi.fn()
      const fs: MemFs = { expandFileStorage: expand }
      growByDoubling(fs)
      fs.expandFileStorage({ contents: held ? new Uint8Array(held) : null }, asked)
      expect(expand).toHaveBeenCalledWith(expect.anything(), given)
    },
  )
})

describe('tunedCoreSource', () => {
  let dir = ''
  afterEach(() => {
    if (dir) rmSync(dir, { recursive: true, force: true })
  })

  // Loaded by a plain Node process as the worker loads it: an ES module on its own, whose two
  // installed functions must not reach for anything of the page's bundle.
  it('creates the core and tunes both file systems, standing on its own', () => {
    dir = mkdtempSync(join(tmpdir(), 'orvanta-core-'))
    const core = join(dir, 'core.mjs')
    writeFileSync(
      core,
      `export default async (options) => ({ options, FS: { filesystems: {
         WORKERFS: { stream_ops: { read: () => -1 } },
         MEMFS: { expandFileStorage: (node, capacity) => { node.asked = capacity } },
       } } })`,
    )
    const tuned = join(dir, 'tuned.mjs')
    writeFileSync(tuned, tunedCoreSource(pathToFileURL(core).href, 4096))
    const probe = `
      const reads = []
      globalThis.FileReaderSync = class {
        readAsArrayBuffer(range) { reads.push([range.start, range.end]); return new ArrayBuffer(range.end - range.start) }
      }
      const { default: create } = await import(${JSON.stringify(pathToFileURL(tuned).href)})
      const core = await create({ mainScriptUrlOrBlob: 'x' })
      const contents = { size: 10000, slice: (start, end) => ({ start, end }) }
      const read = core.FS.filesystems.WORKERFS.stream_ops.read
      const counts = [read({ node: { contents, size: 10000 } }, new Uint8Array(8), 0, 8, 100)]
      const node = { contents: new Uint8Array(1000) }
      core.FS.filesystems.MEMFS.expandFileStorage(node, 1001)
      console.log(JSON.stringify({ options: core.options, reads, counts, asked: node.asked }))`
    const output = execFileSync(process.execPath, ['--input-type=module', '-e', probe], {
      encoding: 'utf8',
    })
    expect(JSON.parse(output)).toEqual({
      options: { mainScriptUrlOrBlob: 'x' },
      reads: [[100, 4196]],
      counts: [8],
      asked: 2000,
    })
  })
})
