import { createHash } from 'node:crypto'
import { readFileSync } from 'node:fs'
import { createRequire } from 'node:module'
import { dirname, resolve } from 'node:path'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

// FFmpeg's worker cannot run under jsdom: this stand-in keeps its file system, mounts and
// listeners in memory and "encodes" by copying the input's bytes. Inputs whose text starts
// with "silent" have no audio stream, so no output is written for them. The real core runs in
// the browser end-to-end tests.
const fake = vi.hoisted(() => {
  type Listener = (event: { progress: number; time: number }) => void
  class FakeFFmpeg {
    files = new Map<string, Uint8Array>()
    dirs = new Set<string>()
    mounts = new Map<string, { name: string; data: Blob }[]>()
    progressListeners: Listener[] = []
    loads: { coreURL?: string; wasmURL?: string }[] = []
    /** The source each load's core module imported the core from. */
    coreSources: (string | undefined)[] = []
    terminated = false
    constructor() {
      fake.instances.push(this)
    }
    on(event: string, callback: Listener) {
      if (event === 'progress') this.progressListeners.push(callback)
    }
    off(event: string, callback: Listener) {
      if (event === 'progress') {
        this.progressListeners = this.progressListeners.filter((f) => f !== callback)
      }
    }
    async load(config: { coreURL?: string; wasmURL?: string }) {
      this.loads.push(config)
      // The worker imports the tuned module, which imports the core's own blob.
      const tuned = await fake.blobs.get(config.coreURL ?? '')?.text()
      const imported = /^import createCore from "(.*)"$/m.exec(tuned ?? '')?.[1] ?? ''
      const source = fake.blobSources.get(imported)
      this.coreSources.push(source)
      if (source && fake.failingLoads.has(source)) throw new Error(`cannot import ${source}`)
      return true
    }
    async createDir(path: string) {
      if (this.dirs.has(path)) throw 'ErrnoError: File exists'
      this.dirs.add(path)
      return true
    }
    async deleteDir(path: string) {
      if (!this.dirs.has(path) || this.mounts.has(path)) throw 'ErrnoError: FS error'
      this.dirs.delete(path)
      return true
    }
    async mount(type: string, options: { blobs: { name: string; data: Blob }[] }, path: string) {
      if (type !== 'WORKERFS' || !this.dirs.has(path)) throw 'ErrnoError: FS error'
      this.mounts.set(path, options.blobs)
      return true
    }
    async unmount(path: string) {
      if (!this.mounts.delete(path)) throw 'ErrnoError: FS error'
      return true
    }
    async deleteFile(path: string) {
      if (!this.files.delete(path)) throw 'ErrnoError: FS error'
      return true
    }
    async readFile(path: string) {
      const data = this.files.get(path)
      if (!data) throw 'ErrnoError: FS error'
      return data
    }
    async exec(args: string[]) {
      if (fake.running) throw new Error('two runs at once on one instance')
      fake.running = true
      fake.execs.push(args)
      try {
        const input = args[1] ?? ''
        const dir = input.slice(0, input.lastIndexOf('/'))
        const entry = this.mounts.get(dir)?.find((b) => `${dir}/${b.name}` === input)
        if (!entry) return 1
        await new Promise((r) => setTimeout(r, 5))
        for (const progress of fake.progressValues) {
          this.progressListeners.forEach((f) => f({ progress, time: 0 }))
        }
        const bytes = new Uint8Array(await entry.data.arrayBuffer())
        if (new TextDecoder().decode(bytes).startsWith('silent')) return 1
        this.files.set(args.at(-1)!, bytes)
        return 0
      } finally {
        fake.running = false
      }
    }
    terminate() {
      this.terminated = true
    }
  }
  return {
    FakeFFmpeg,
    instances: [] as InstanceType<typeof FakeFFmpeg>[],
    blobSources: new Map<string, string>(),
    blobs: new Map<string, Blob>(),
    failingLoads: new Set<string>(),
    failingFetches: new Set<string>(),
    fetches: [] as { url: string; init?: RequestInit }[],
    execs: [] as string[][],
    progressValues: [] as number[],
    running: false,
  }
})

vi.mock('@ffmpeg/ffmpeg', () => ({
  FFmpeg: fake.FakeFFmpeg,
  FFFSType: { WORKERFS: 'WORKERFS' },
}))

const coreDir = resolve(dirname(createRequire(import.meta.url).resolve('@ffmpeg/core')), '../esm')
const sri = (name: string) =>
  `sha384-${createHash('sha384')
    .update(readFileSync(resolve(coreDir, name)))
    .digest('base64')}`

const lecture = (name: string, text = 'speech bytes') => new File([text], name)
const fallbackCore = 'https://unpkg.com/@ffmpeg/core@0.12.6/dist/esm/ffmpeg-core.js'
const fallbackWasm = 'https://unpkg.com/@ffmpeg/core@0.12.6/dist/esm/ffmpeg-core.wasm'

async function importFresh() {
  vi.resetModules()
  return import('./ffmpeg')
}

describe('ffmpeg', () => {
  let blobCount = 0

  beforeEach(() => {
    fake.instances.length = 0
    fake.execs.length = 0
    fake.fetches.length = 0
    fake.progressValues = []
    fake.failingLoads.clear()
    fake.failingFetches.clear()
    fake.blobSources.clear()
    fake.blobs.clear()
    vi.stubGlobal(
      'fetch',
      vi.fn(async (url: string, init?: RequestInit) => {
        fake.fetches.push({ url, init })
        if (fake.failingFetches.has(url)) return new Response('missing', { status: 404 })
        return new Response(`contents of ${url}`)
      }),
    )
    // Each blob URL remembers which source it was made from.
    vi.spyOn(URL, 'createObjectURL').mockImplementation((blob) => {
      const url = `blob:orvanta/${++blobCount}`
      fake.blobSources.set(url, fake.fetches.at(-1)!.url)
      fake.blobs.set(url, blob as Blob)
      return url
    })
    vi.spyOn(URL, 'revokeObjectURL').mockImplementation((url) => void fake.blobs.delete(url))
    vi.spyOn(console, 'log').mockImplementation(() => undefined)
    vi.spyOn(console, 'warn').mockImplementation(() => undefined)
  })

  afterEach(() => {
    vi.unstubAllGlobals()
    vi.restoreAllMocks()
  })

  it.each([
    ['lecture.mkv', 'input.mkv'],
    ['lecture.final.MOV', 'input.MOV'],
    ['recording', 'input.mp4'],
  ])('names the input of %j %j', async (name, input) => {
    const { inputFileName } = await importFresh()
    expect(inputFileName(name)).toBe(input)
  })

  it('mounts the file, runs the fixed arguments and leaves no file behind', async () => {
    const { extractAudio } = await importFresh()
    const audio = await extractAudio(lecture('week 1.final.MOV', 'speech of week 1'))
    expect(audio.type).toBe('audio/mpeg')
    expect(await audio.text()).toBe('speech of week 1')
    expect(fake.execs).toEqual([
      [
        '-i',
        '/source/input.MOV',
        '-vn',
        '-acodec',
        'libmp3lame',
        '-ac',
        '1',
        '-ar',
        '16000',
      ].concat(['-q:a', '2', 'output.mp3']),
    ])
    const [ffmpeg] = fake.instances
    expect([...ffmpeg!.files.keys(), ...ffmpeg!.mounts.keys(), ...ffmpeg!.dirs]).toEqual([])
  })

  it('fails for an input without audio instead of returning the previous audio', async () => {
    const { extractAudio } = await importFresh()
    await extractAudio(lecture('a.mp4', 'speech'))
    await expect(extractAudio(lecture('b.mp4', 'silent video'))).rejects.toThrow(/FS error/)
    const [ffmpeg] = fake.instances
    expect([...ffmpeg!.files.keys(), ...ffmpeg!.mounts.keys(), ...ffmpeg!.dirs]).toEqual([])
  })

  it('clears what a broken earlier run left before the next run', async () => {
    const { extractAudio, loadFFmpeg } = await importFresh()
    const ffmpeg = (await loadFFmpeg()) as unknown as InstanceType<typeof fake.FakeFFmpeg>
    ffmpeg.files.set('output.mp3', new TextEncoder().encode('stale'))
    ffmpeg.dirs.add('/source')
    ffmpeg.mounts.set('/source', [{ name: 'input.mp4', data: new Blob(['stale']) }])
    await expect(extractAudio(lecture('c.mp4', 'silent'))).rejects.toThrow()
    await expect(extractAudio(lecture('d.mp4', 'fresh')).then((b) => b.text())).resolves.toBe(
      'fresh',
    )
  })

  it('passes progress on clamped to 0..1 and drops it once the run ended', async () => {
    const { extractAudio } = await importFresh()
    fake.progressValues = [-0.5, 0.3, 7.2, Number.NaN, 1]
    const first: number[] = []
    await extractAudio(lecture('a.mp4'), (ratio) => first.push(ratio))
    expect(first).toEqual([0, 0.3, 1, 1])

    const second: number[] = []
    await expect(extractAudio(lecture('b.mp4', 'silent'), (r) => second.push(r))).rejects.toThrow()
    expect(second).toHaveLength(4)
    await extractAudio(lecture('c.mp4'))
    expect(first).toHaveLength(4)
    expect(second).toHaveLength(4)
    expect(fake.instances[0]!.progressListeners).toEqual([])
  })

  it('runs overlapping extractions one after another, each with its own audio', async () => {
    const { extractAudio } = await importFresh()
    const runs = ['one', 'two', 'three'].map((text) => extractAudio(lecture(`${text}.mkv`, text)))
    const texts = await Promise.all(runs.map((run) => run.then((blob) => blob.text())))
    expect(texts).toEqual(['one', 'two', 'three'])
    expect(fake.instances).toHaveLength(1)
  })

  it('shares one load among callers waiting for it', async () => {
    const { loadFFmpeg } = await importFresh()
    const [a, b] = await Promise.all([loadFFmpeg(), loadFFmpeg()])
    expect(a).toBe(b)
    expect(await loadFFmpeg()).toBe(a)
    expect(fake.instances).toHaveLength(1)
    expect(fake.instances[0]!.loads).toHaveLength(1)
    expect(fake.fetches.map((f) => f.url)).toEqual([
      '/ffmpeg/ffmpeg-core.js',
      '/ffmpeg/ffmpeg-core.wasm',
    ])
  })

  it('loads the page core through a module that tunes it, and frees every URL after the load', async () => {
    const { loadFFmpeg } = await importFresh()
    await loadFFmpeg()
    const [{ coreURL, wasmURL }] = fake.instances[0]!.loads as [
      { coreURL: string; wasmURL: string },
    ]
    expect(fake.instances[0]!.coreSources).toEqual(['/ffmpeg/ffmpeg-core.js'])
    expect(fake.blobSources.get(wasmURL)).toBe('/ffmpeg/ffmpeg-core.wasm')
    expect(coreURL).not.toBe(wasmURL)
    expect(fake.blobs.size).toBe(0)
  })

  it.each([
    ['a missing page core', () => fake.failingFetches.add('/ffmpeg/ffmpeg-core.wasm')],
    ['a page core that does not load', () => fake.failingLoads.add('/ffmpeg/ffmpeg-core.js')],
  ])(
    'loads the pinned fallback, checked by its hashes, into the same instance after %s',
    async (_, breakPageCore) => {
      breakPageCore()
      const { extractAudio } = await importFresh()
      await expect(extractAudio(lecture('a.mp4', 'ok')).then((b) => b.text())).resolves.toBe('ok')
      expect(fake.instances).toHaveLength(1)
      expect(fake.instances[0]!.loads.length).toBeGreaterThanOrEqual(1)
      const fallback = fake.fetches.filter((f) => f.url.startsWith('https://'))
      expect(fallback).toEqual([
        { url: fallbackCore, init: { integrity: sri('ffmpeg-core.js'), mode: 'cors' } },
        { url: fallbackWasm, init: { integrity: sri('ffmpeg-core.wasm'), mode: 'cors' } },
      ])
      const loaded = fake.instances[0]!.loads.at(-1)!
      expect(fake.instances[0]!.coreSources.at(-1)).toBe(fallbackCore)
      expect(fake.blobSources.get(loaded.wasmURL!)).toBe(fallbackWasm)
    },
  )

  it('fails every waiting caller when both cores fail, then starts over from the page core', async () => {
    fake.failingFetches.add('/ffmpeg/ffmpeg-core.js')
    fake.failingFetches.add(fallbackCore)
    const { extractAudio, loadFFmpeg } = await importFresh()
    const results = await Promise.allSettled([loadFFmpeg(), extractAudio(lecture('a.mp4'))])
    expect(results.map((r) => r.status)).toEqual(['rejected', 'rejected'])
    expect(String((results[0] as PromiseRejectedResult).reason)).toContain(fallbackCore)
    expect(fake.instances[0]!.terminated).toBe(true)

    fake.failingFetches.clear()
    fake.fetches.length = 0
    await expect(extractAudio(lecture('b.mp4', 'ok')).then((b) => b.text())).resolves.toBe('ok')
    expect(fake.instances).toHaveLength(2)
    expect(fake.fetches[0]!.url).toBe('/ffmpeg/ffmpeg-core.js')
  })
})
