// The same import road in a plain browser: the built page in Chromium, the lecture chosen with the
// import button's picker or dropped on the window, the speech and model services reached by the
// page's relative paths, which the test server forwards to the loopback fakes.
import { execFileSync } from 'node:child_process'
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import type { Browser, Page } from 'playwright-core'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { AsrFake } from '../fakes/asrFake'
import { startLlmFake, type LlmFake } from '../fakes/llmFake'
import { loopbackFetch } from '../fakes/tosFetch'
import { TosFake } from '../fakes/tosFake'
import { createTestTls } from '../fakes/tosTls'
import { forward, launchChromium, openPage, serveDist } from './harness/browser'
import { expectedStyles, readStyles, type StyleReading } from './stylesheetProbe'
import { fakeServicesSettings } from './fixtures/modelSettings'

const BUCKET = 'lectures'
const STORE_HOST = 'tos.localhost'
const results = resolve('test-results')

let work: string
let store: TosFake
let speech: AsrFake
let model: LlmFake
let server: Awaited<ReturnType<typeof serveDist>>
let browser: Browser

function makeLecture(name: string): string {
  const path = join(work, name)
  execFileSync('ffmpeg', [
    ...['-hide_banner', '-loglevel', 'error', '-y'],
    ...['-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=15'],
    ...['-f', 'lavfi', '-i', 'sine=frequency=440:duration=3'],
    ...['-shortest', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac', path],
  ])
  return path
}

async function openConfigured(): Promise<Page> {
  const page = await openPage(browser, server.url)
  // The harness refuses every host but 127.0.0.1; the object store's bucket host is ours too.
  await page.route(/^https:\/\/[^/]+\.tos\.localhost:\d+\//, (route) => route.continue())
  const settings = fakeServicesSettings(store.endpoint, BUCKET)
  await page.evaluate(
    (text) => localStorage.setItem('orvanta-model-settings', text),
    JSON.stringify(settings),
  )
  await page.reload()
  await page.waitForSelector('[data-sidebar]')
  return page
}

/** Waits until the row titled `title` reads 已完成. */
async function finishedRow(page: Page, title: string): Promise<void> {
  const row = page.locator('[data-sidebar] [data-topic-id]', { hasText: title })
  await row.waitFor({ timeout: 30_000 })
  try {
    await row.getByText('已完成', { exact: true }).waitFor({ timeout: 150_000 })
  } catch (error) {
    const stored = await page.evaluate(() => localStorage.getItem('orvanta-topic-storage') ?? '')
    throw new Error(`the row reads ${await row.textContent()}\n${stored.slice(0, 3000)}`, {
      cause: error,
    })
  }
}

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), 'orvanta-app-browser-'))
  const tls = createTestTls([`*.${STORE_HOST}`])
  store = new TosFake({
    key: tls.key,
    cert: tls.cert,
    endpointHost: STORE_HOST,
    accessKeyId: 'AKLTe2e',
    secretKey: 'e2e-secret',
  })
  speech = new AsrFake({
    appKey: 'e2e-app-key',
    accessKey: 'e2e-access-key',
    fetchAudio: loopbackFetch(tls.ca),
    pendingQueries: 1,
    // Chromium orders request headers its own way; the host relay's order is checked elsewhere.
    checkHeaderOrder: false,
  })
  await Promise.all([store.start(), speech.start()])
  model = await startLlmFake()
  server = await serveDist([
    forward(() => speech.origin, {
      '/api/volc-asr/submit': '/api/v3/auc/bigmodel/submit',
      '/api/volc-asr/query': '/api/v3/auc/bigmodel/query',
    }),
    forward(() => model.origin, { '/api/llm/chat/completions': '/api/llm/chat/completions' }),
  ])
  store.allowedOrigins.push(server.url)
  browser = await launchChromium([
    `--host-resolver-rules=MAP *.${STORE_HOST} 127.0.0.1, EXCLUDE 127.0.0.1`,
    `--ignore-certificate-errors-spki-list=${tls.spkiSha256}`,
  ])
}, 120_000)

afterAll(async () => {
  await browser?.close()
  await server?.close()
  await Promise.all([store?.stop(), speech?.stop(), model?.close()])
  if (work) rmSync(work, { recursive: true, force: true })
})

describe('importing lectures in a plain browser', () => {
  it('imports a lecture chosen with the picker to a finished topic', async () => {
    const page = await openConfigured()
    await page.setInputFiles('[data-import-input]', makeLecture('第二讲 卷积.mp4'))
    await finishedRow(page, '第二讲 卷积')
    mkdirSync(results, { recursive: true })
    await page.screenshot({ path: join(results, 'chromium-finished-topic.png') })
    await page.context().close()
  })

  it('imports the first file of a browser drop to a finished topic', async () => {
    const page = await openConfigured()
    const bytes = readFileSync(makeLecture('第三讲 采样.mp4')).toString('base64')
    const drag = await page.evaluateHandle((base64) => {
      const data = new DataTransfer()
      const raw = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))
      data.items.add(new File([raw], '第三讲 采样.mp4', { type: 'video/mp4' }))
      data.items.add(new File(['x'], '第四讲.mp4', { type: 'video/mp4' }))
      return data
    }, bytes)
    await page.dispatchEvent('[data-orvanta-root]', 'dragover', { dataTransfer: drag })
    await page.waitForSelector('[data-drop-overlay]')
    await page.dispatchEvent('[data-orvanta-root]', 'drop', { dataTransfer: drag })
    expect(await page.locator('[data-drop-overlay]').count()).toBe(0)
    await finishedRow(page, '第三讲 采样')
    expect(await page.locator('[data-sidebar] [data-topic-id]').allTextContents()).toEqual([
      expect.stringContaining('第三讲 采样'),
    ])
    await page.context().close()
  })
})

describe('the program stylesheet in Chromium', () => {
  it('drops blur, gradients and motion in the power-save tier but keeps the cube and the border turning', async () => {
    const page = await openPage(browser, server.url)
    const read = (powerSave: boolean) =>
      page.evaluate(`(${readStyles})(${powerSave})`) as Promise<StyleReading>
    expect(await read(false)).toMatchObject(expectedStyles.high)
    expect(await read(true)).toMatchObject(expectedStyles.powerSave)
    await page.context().close()
  })
})
