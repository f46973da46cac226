// The transcription road in Chromium: lectures generated here are extracted by FFmpeg in
// WebAssembly, uploaded with presigned URLs to the object-store fake over TLS (bucket host
// names resolved to 127.0.0.1 only inside this browser, the test certificate trusted only
// here), submitted to the speech fake and polled into segments.
import { execFileSync } from 'node:child_process'
import { readFileSync, writeFileSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { AsrFake } from '../fakes/asrFake'
import { loopbackFetch } from '../fakes/tosFetch'
import { TosFake } from '../fakes/tosFake'
import { createTestTls, type TestTls } from '../fakes/tosTls'
import { makeLectures, probe, speech, type Lecture } from './transcriptionMedia'
import { HarnessServer } from './transcriptionServer'
import { fakeServicesSettings } from './fixtures/modelSettings'

const repo = resolve(import.meta.dirname, '../..')
const coreDir = resolve(repo, 'node_modules/@ffmpeg/core/dist/esm')
const FALLBACK = 'https://unpkg.com/@ffmpeg/core@0.12.6/dist/esm/'
const BUCKET_DOMAIN = 'tos.orvanta.test'

type Extracted =
  | { ok: true; type: string; mp3: string; progress: number[] }
  | { ok: false; error: string; progress: number[] }

let work: string
let tls: TestTls
let store: TosFake
let service: AsrFake
let server: HarnessServer
let browser: Browser
let short: ReturnType<typeof makeLectures>
let long: ReturnType<typeof makeLectures>

function settingsRecord() {
  return fakeServicesSettings(store.endpoint, 'lectures')
}

async function openHarness(context?: BrowserContext): Promise<Page> {
  const page = await (context ?? (await newContext())).newPage()
  await page.goto(`${server.origin}/transcription.harness.html`)
  await page.waitForSelector('body[data-ready="true"]')
  return page
}

async function newContext(): Promise<BrowserContext> {
  const context = await browser.newContext()
  await context.addInitScript((record) => {
    localStorage.setItem('orvanta-model-settings', record)
  }, JSON.stringify(settingsRecord()))
  return context
}

async function extract(page: Page, lectures: Lecture[], index = 0): Promise<Extracted> {
  await page.setInputFiles(
    '#lectures',
    lectures.map((l) => l.path),
  )
  return page.evaluate((i) => window.orvantaTranscription.extract(i), index)
}

function writeMp3(base64: string, name: string): string {
  const path = join(work, name)
  writeFileSync(path, Buffer.from(base64, 'base64'))
  return path
}

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), 'orvanta-e2e-'))
  const harness = join(work, 'harness')
  execFileSync('npx', ['vite', 'build', '--config', 'tests/e2e/transcription.vite.config.ts'], {
    cwd: repo,
    env: {
      ...process.env,
      ORVANTA_HARNESS_OUT: harness,
      VITE_CONFIG_NATIVE_IGNORE_WARNING: 'true',
    },
    stdio: 'pipe',
  })
  short = makeLectures(
    work,
    speech(work, 'short', 'Good morning. Today we study the Fourier transform.'),
    'short',
  )
  long = makeLectures(
    work,
    speech(
      work,
      'long',
      'In this lecture we derive the heat equation. First we look at conservation of energy. ' +
        'Then we apply the law of Fourier to the flux, and finally we solve it on a rod.',
    ),
    'long',
  )

  tls = createTestTls([`*.${BUCKET_DOMAIN}`])
  store = new TosFake({
    key: tls.key,
    cert: tls.cert,
    endpointHost: BUCKET_DOMAIN,
    accessKeyId: 'AKLTe2e',
    secretKey: 'e2e-secret',
  })
  service = new AsrFake({
    appKey: 'e2e-app-key',
    accessKey: 'e2e-access-key',
    fetchAudio: loopbackFetch(tls.ca),
    pendingQueries: 1,
    // Chromium's fetch sends headers in an order of its own; the host's relay keeps the page's,
    // and the host's end-to-end tests check it.
    checkHeaderOrder: false,
  })
  await Promise.all([store.start(), service.start()])
  server = new HarnessServer(harness, service.origin)
  await server.start()
  store.allowedOrigins.push(server.origin)

  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      `--host-resolver-rules=MAP *.${BUCKET_DOMAIN} 127.0.0.1, EXCLUDE 127.0.0.1`,
      `--ignore-certificate-errors-spki-list=${tls.spkiSha256}`,
    ],
  })
}, 180_000)

afterAll(async () => {
  await browser?.close()
  await Promise.all([server?.stop(), store?.stop(), service?.stop()])
  if (work) rmSync(work, { recursive: true, force: true })
})

describe('audio extraction in Chromium', () => {
  it.each(['mp4', 'mkv', 'mp3'] as const)(
    'turns a %s lecture into 16 kHz mono MP3 of the same length',
    async (kind) => {
      const page = await openHarness()
      const lecture = short[kind]
      const extracted = await extract(page, [lecture])
      expect(extracted.ok, extracted.ok ? '' : extracted.error).toBe(true)
      if (!extracted.ok) return
      expect(extracted.type).toBe('audio/mpeg')
      const audio = probe(writeMp3(extracted.mp3, `${kind}.mp3`))
      expect(audio).toMatchObject({ codec: 'mp3', sampleRate: 16000, channels: 1 })
      expect(Math.abs(audio.duration - lecture.duration)).toBeLessThan(0.5)
      expect(extracted.progress.every((p) => p >= 0 && p <= 1)).toBe(true)
      await page.context().close()
    },
    120_000,
  )

  it('fails for a video without audio instead of returning the previous audio', async () => {
    const page = await openHarness()
    await page.setInputFiles('#lectures', [short.mp4.path, short.silent.path])
    const first = await page.evaluate(() => window.orvantaTranscription.extract(0))
    const second = await page.evaluate(() => window.orvantaTranscription.extract(1))
    expect(first.ok).toBe(true)
    expect(second).toMatchObject({
      ok: false,
      error: expect.stringContaining('FFmpeg wrote no audio'),
    })
    await page.context().close()
  }, 120_000)

  it('gives two overlapping extractions each their own audio', async () => {
    const page = await openHarness()
    await page.setInputFiles('#lectures', [long.mkv.path, short.mp4.path])
    const [a, b] = await page.evaluate(() =>
      Promise.all([window.orvantaTranscription.extract(0), window.orvantaTranscription.extract(1)]),
    )
    expect(a.ok && b.ok).toBe(true)
    if (!a.ok || !b.ok) return
    const durations = [
      probe(writeMp3(a.mp3, 'a.mp3')).duration,
      probe(writeMp3(b.mp3, 'b.mp3')).duration,
    ]
    expect(Math.abs(durations[0]! - long.mkv.duration)).toBeLessThan(0.5)
    expect(Math.abs(durations[1]! - short.mp4.duration)).toBeLessThan(0.5)
    await page.context().close()
  }, 120_000)

  it.each([
    { name: 'intact', tamper: false, ok: true },
    { name: 'altered', tamper: true, ok: false },
  ])(
    'loads the pinned fallback core only when it is $name',
    async ({ tamper, ok }) => {
      const context = await newContext()
      const fallbackRequests: string[] = []
      await context.route(`${server.origin}/ffmpeg/ffmpeg-core.wasm`, (route) =>
        route.fulfill({ status: 404, body: 'gone' }),
      )
      // The package site, played from the npm package's own files.
      await context.route(`${FALLBACK}*`, (route) => {
        const name = route.request().url().slice(FALLBACK.length)
        fallbackRequests.push(name)
        const body = readFileSync(join(coreDir, name))
        if (tamper && name.endsWith('.js')) body[body.length - 2] = body[body.length - 2]! ^ 1
        return route.fulfill({
          status: 200,
          body,
          headers: {
            'Content-Type': name.endsWith('.wasm') ? 'application/wasm' : 'text/javascript',
            'Access-Control-Allow-Origin': '*',
          },
        })
      })
      const page = await openHarness(context)
      const extracted = await extract(page, [short.mp3])
      expect(fallbackRequests).toEqual(
        tamper ? ['ffmpeg-core.js'] : ['ffmpeg-core.js', 'ffmpeg-core.wasm'],
      )
      expect(extracted.ok).toBe(ok)
      await context.close()
    },
    120_000,
  )
})

describe('a lecture transcribed in Chromium', () => {
  it('is uploaded, submitted and polled into segments', async () => {
    service.reset()
    const page = await openHarness()
    await page.setInputFiles('#lectures', [short.mp4.path])
    const preflights = store.preflights
    const { result, events, mp3 } = await page.evaluate(() =>
      window.orvantaTranscription.transcribe(0),
    )

    expect(service.rejections, JSON.stringify(service.rejections)).toEqual([])
    expect(result.success, JSON.stringify(result.debug)).toBe(true)
    expect(result.debug).toMatchObject({
      stage: 'done',
      uploadStatus: 200,
      queryStatusCode: '20000000',
    })
    expect(result.transcripts.map((s) => s.text)).toEqual([
      '同学们好，今天我们讲傅里叶变换。',
      'Fourier series decompose a signal.',
    ])
    const job = [...service.jobs.values()][0]!
    expect(events).toEqual([
      'stage:uploading',
      'stage:transcribing',
      `task:${job.requestId}:${job.logId}`,
    ])
    expect(job.audioUrl).toBe(result.debug.tosGetUrl)
    expect(job.audio!.equals(Buffer.from(mp3, 'base64'))).toBe(true)
    expect(store.preflights).toBeGreaterThan(preflights)
    const put = store.requests.filter((r) => r.method === 'PUT').at(-1)!
    expect(put).toMatchObject({ bucket: 'lectures', origin: server.origin, status: 200 })
    await page.context().close()
  }, 120_000)

  it('reports the blocked upload when the bucket does not allow the page origin', async () => {
    store.allowedOrigins.splice(store.allowedOrigins.indexOf(server.origin), 1)
    try {
      const page = await openHarness()
      await page.setInputFiles('#lectures', [short.mp3.path])
      const { result } = await page.evaluate(() => window.orvantaTranscription.transcribe(0))
      expect(result).toMatchObject({ success: false, failedStage: 'upload' })
      expect(result.debug.stage).toBe('upload_error')
      expect(result.debug.errorMessage).toContain('Origin=orvanta://localhost')
      await page.context().close()
    } finally {
      store.allowedOrigins.push(server.origin)
    }
  }, 120_000)
})
