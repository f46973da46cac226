import { FFFSType, FFmpeg, type ProgressEvent } from '@ffmpeg/ffmpeg'
import { readAheadBytes, tunedCoreSource } from './ffmpegCoreTuning'

type CoreSource = { url: string; type: string; integrity?: string }

const PAGE_CORE: CoreSource[] = [
  { url: '/ffmpeg/ffmpeg-core.js', type: 'text/javascript' },
  { url: '/ffmpeg/ffmpeg-core.wasm', type: 'application/wasm' },
]

// The same files of the same npm release as the page's own copy, so the build's hashes hold;
// the package site serves package files unchanged.
const FALLBACK_BASE = `https://unpkg.com/@ffmpeg/core@${__FFMPEG_CORE__.version}/dist/esm`
const FALLBACK_CORE: CoreSource[] = [
  {
    url: `${FALLBACK_BASE}/ffmpeg-core.js`,
    type: 'text/javascript',
    integrity: __FFMPEG_CORE__.coreIntegrity,
  },
  {
    url: `${FALLBACK_BASE}/ffmpeg-core.wasm`,
    type: 'application/wasm',
    integrity: __FFMPEG_CORE__.wasmIntegrity,
  },
]

// The input is mounted read-only (WORKERFS) in its own directory, so a lecture of any size is
// read from disk in slices instead of being copied into WebAssembly memory.
const INPUT_DIR = '/source'
const OUTPUT = 'output.mp3'

let instance: FFmpeg | null = null
let loading: Promise<FFmpeg> | null = null
// Extractions share the instance and its fixed file names, so they run one after another.
let queue: Promise<unknown> = Promise.resolve()

async function blobUrl({ url, type, integrity }: CoreSource): Promise<string> {
  const response = await fetch(url, integrity ? { integrity, mode: 'cors' } : undefined)
  if (!response.ok) throw new Error(`fetch ${url} failed: ${response.status}`)
  return URL.createObjectURL(new Blob([await response.arrayBuffer()], { type }))
}

async function loadCore(ffmpeg: FFmpeg, sources: CoreSource[]): Promise<void> {
  const urls: string[] = []
  try {
    for (const source of sources) urls.push(await blobUrl(source))
    const [core = '', wasmURL] = urls
    // The worker imports this module, which imports the core itself.
    const coreURL = URL.createObjectURL(
      new Blob([tunedCoreSource(core, readAheadBytes)], { type: 'text/javascript' }),
    )
    urls.push(coreURL)
    await ffmpeg.load({ coreURL, wasmURL })
  } finally {
    // The worker has read the files once the load settled.
    for (const url of urls) URL.revokeObjectURL(url)
  }
}

async function createInstance(): Promise<FFmpeg> {
  const ffmpeg = new FFmpeg()
  ffmpeg.on('log', ({ message }) => {
    // eslint-disable-next-line no-console -- FFmpeg's own log is part of the page's console output
    console.log(`[FFmpeg] ${message}`)
  })
  try {
    await loadCore(ffmpeg, PAGE_CORE)
  } catch (error) {
    console.warn('FFmpeg core of the page failed to load, trying the pinned fallback:', error)
    try {
      await loadCore(ffmpeg, FALLBACK_CORE)
    } catch (fallbackError) {
      ffmpeg.terminate()
      throw fallbackError
    }
  }
  return ffmpeg
}

/** The page's one FFmpeg instance, loaded on first use; a failed load is tried again next time. */
export function loadFFmpeg(): Promise<FFmpeg> {
  if (instance) return Promise.resolve(instance)
  loading ??= createInstance()
    .then((ffmpeg) => (instance = ffmpeg))
    .finally(() => (loading = null))
  return loading
}

/** "input" plus the extension of the file's name (from its last "."), or ".mp4" without one. */
export function inputFileName(fileName: string): string {
  const dot = fileName.lastIndexOf('.')
  return dot < 0 ? 'input.mp4' : `input${fileName.slice(dot)}`
}

export function extractionArgs(inputPath: string): string[] {
  return [
    '-i',
    inputPath,
    '-vn',
    '-acodec',
    'libmp3lame',
    '-ac',
    '1',
    '-ar',
    '16000',
    '-q:a',
    '2',
    OUTPUT,
  ]
}

// The core's progress estimate can run below 0 or far above 1 (unknown or wrong durations).
function clampProgress(progress: number): number {
  return Math.min(1, Math.max(0, progress))
}

async function ignoreFailure(step: Promise<unknown>): Promise<void> {
  await step.catch(() => undefined)
}

// Leaves nothing of a run behind, so that a later run without output cannot read stale audio.
async function clearWorkFiles(ffmpeg: FFmpeg): Promise<void> {
  await ignoreFailure(ffmpeg.deleteFile(OUTPUT))
  await ignoreFailure(ffmpeg.unmount(INPUT_DIR))
  await ignoreFailure(ffmpeg.deleteDir(INPUT_DIR))
}

async function runExtraction(file: File, onProgress?: (ratio: number) => void): Promise<Blob> {
  const ffmpeg = await loadFFmpeg()
  const listener = ({ progress }: ProgressEvent) => {
    if (!Number.isNaN(progress)) onProgress?.(clampProgress(progress))
  }
  ffmpeg.on('progress', listener)
  try {
    await clearWorkFiles(ffmpeg)
    const inputName = inputFileName(file.name)
    await ffmpeg.createDir(INPUT_DIR)
    const mounted = await ffmpeg.mount(
      FFFSType.WORKERFS,
      { blobs: [{ name: inputName, data: file }] },
      INPUT_DIR,
    )
    if (!mounted) throw new Error('FFmpeg core cannot mount files (WORKERFS missing)')
    await ffmpeg.exec(extractionArgs(`${INPUT_DIR}/${inputName}`))
    const data = await ffmpeg.readFile(OUTPUT).catch((error: unknown) => {
      throw error instanceof Error ? error : new Error(`FFmpeg wrote no audio: ${String(error)}`)
    })
    if (typeof data === 'string') throw new Error('FFmpeg returned text instead of audio')
    // The worker transferred the bytes: the blob takes them without a copy of our own first.
    return new Blob([data as Uint8Array<ArrayBuffer>], { type: 'audio/mpeg' })
  } finally {
    ffmpeg.off('progress', listener)
    await clearWorkFiles(ffmpeg)
  }
}

/**
 * The audio of a lecture file as a 16 kHz mono MP3. Progress (0 to 1) goes to `onProgress`.
 * Calls that overlap wait for the ones before them.
 */
export function extractAudio(file: File, onProgress?: (ratio: number) => void): Promise<Blob> {
  const run = queue.then(() => runExtraction(file, onProgress))
  queue = run.catch(() => undefined)
  return run
}
