// Two adjustments to the FFmpeg core's in-worker file systems, made when the core is created.
// Both functions run inside FFmpeg's worker, installed from their source text (see
// `tunedCoreSource`): they must use nothing but their parameters and the worker's globals.

type Stream = { node: { contents: Blob; size: number } }

/** FFmpeg reads its input in 32 KiB pieces; the mounted file is read in blocks of this size. */
export const readAheadBytes = 4 * 1024 * 1024

/** The part of the core's read-only file system (WORKERFS) that the read-ahead replaces. */
export interface WorkerFs {
  stream_ops: {
    read: (
      stream: Stream,
      buffer: Uint8Array,
      offset: number,
      length: number,
      position: number,
    ) => number
  }
}

/** The part of the core's in-memory file system (MEMFS) whose growth rule is replaced. */
export interface MemFs {
  expandFileStorage: (node: { contents: Uint8Array | null }, capacity: number) => void
}

/** Reads a slice of a mounted file at once (FileReaderSync in the worker). */
export interface SyncBlobReader {
  readAsArrayBuffer(blob: Blob): ArrayBuffer
}

/**
 * Serves FFmpeg's small reads (32 KiB) of a mounted file from blocks of `blockSize` bytes read
 * at once. Each read of a disk-backed File costs the web view a round trip, and demuxing a
 * lecture reads the whole file, video included.
 *
 * A block is released (its buffer detached) as soon as the next one replaces it. Left to the
 * collector, the blocks of a whole lecture pile up: the worker's heap counts the core's memory, so
 * its collector waits for as much again before it runs, and the web process held about the
 * lecture's size in blocks read and done with.
 */
export function installReadAhead(fs: WorkerFs, reader: SyncBlobReader, blockSize: number): void {
  // One block per open file, dropped with the file's node when the input is unmounted.
  const blocks = new WeakMap<object, { start: number; bytes: Uint8Array }>()
  // A block's buffer is the reader's own: nothing else sees it once the block is replaced.
  const release = (done: ArrayBufferLike) =>
    (done as { transfer?: (length: number) => unknown }).transfer?.(0)
  fs.stream_ops.read = (stream, buffer, offset, length, position) => {
    const { node } = stream
    if (position >= node.size) return 0
    const end = Math.min(node.size, position + length)
    let block = blocks.get(node)
    if (!block || position < block.start || end > block.start + block.bytes.length) {
      if (block) release(block.bytes.buffer)
      const blockEnd = Math.min(node.size, Math.max(end, position + blockSize))
      const data = reader.readAsArrayBuffer(node.contents.slice(position, blockEnd))
      block = { start: position, bytes: new Uint8Array(data) }
      blocks.set(node, block)
    }
    buffer.set(block.bytes.subarray(position - block.start, end - block.start), offset)
    return end - position
  }
}

/**
 * Grows a file of the in-memory file system (the MP3 being written) by doubling. The core's own
 * rule adds an eighth each time, so an hour's MP3 is copied some thirty times and the copies
 * pile up in the worker faster than they are collected.
 */
export function growByDoubling(fs: MemFs): void {
  const expand = fs.expandFileStorage
  fs.expandFileStorage = (node, capacity) => {
    const held = node.contents ? node.contents.length : 0
    expand(node, capacity > held ? Math.max(capacity, held * 2) : capacity)
  }
}

/**
 * The source of a module that stands in for the core module at `coreUrl`: it creates the core
 * and tunes its file systems before anything is mounted or written.
 */
export function tunedCoreSource(coreUrl: string, readAheadBytes: number): string {
  return [
    `import createCore from ${JSON.stringify(coreUrl)}`,
    `const installReadAhead = ${installReadAhead.toString()}`,
    `const growByDoubling = ${growByDoubling.toString()}`,
    'export default async (options) => {',
    '  const core = await createCore(options)',
    '  const { WORKERFS, MEMFS } = core.FS.filesystems',
    `  installReadAhead(WORKERFS, new FileReaderSync(), ${readAheadBytes})`,
    '  growByDoubling(MEMFS)',
    '  return core',
    '}',
  ].join('\n')
}
