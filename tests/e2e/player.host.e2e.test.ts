// The player and main pane in the real host: a lecture picked into the window plays with its
// subtitles, the transcript's rows seek (also before the video is loaded and after playing, with
// x264's default keyframe spacing), and the frame is drawable.
import { execFileSync } from 'node:child_process'
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { AsrFake } from '../fakes/asrFake'
import { loopbackFetch } from '../fakes/tosFetch'
import { TosFake } from '../fakes/tosFake'
import { createTestTls } from '../fakes/tosTls'
import { fakeServicesSettings } from './fixtures/modelSettings'
import { freePort, HostSession } from './harness/host'
import {
  chooseFiles,
  newTopic,
  storeAndReload,
  topicFinished,
  topics,
  waitFor,
} from './transcriptionHostPage'

const ENDPOINT_HOST = 'tos.localhost'
const BUCKET = 'lectures'
const results = resolve('test-results')

let work: string
let store: TosFake
let service: AsrFake
let host: HostSession
let lectureId: string

const utterances = () => [
  { text: '同学们好，今天我们讲傅里叶变换。', start_time: 0, end_time: 4000 },
  { text: '先看一个周期信号。', start_time: 10_000, end_time: 14_000 },
  { text: '这一段讲频谱 a < b & c。', start_time: 65_000, end_time: 69_000 },
]

const video = <T>(script: string, ...args: unknown[]) =>
  host.session.execute<T>(
    `const video = document.querySelector('video.orvanta-player'); ${script}`,
    ...args,
  )

/** Clicks the time button of the row that starts at `label`, as the user does. */
const clickRow = (label: string) =>
  host.session.execute(
    `const button = [...document.querySelectorAll('[data-transcript-list] button')]
       .find((b) => b.textContent === arguments[0])
     if (!button) throw new Error('no row ' + arguments[0])
     button.click()`,
    label,
  )

const seekedTo = (seconds: number) =>
  waitFor(`the video at ${seconds} s`, () =>
    video<boolean>(
      `return !!video && video.readyState >= 1 && !video.seeking && Math.abs(video.currentTime - arguments[0]) < 0.5`,
      seconds,
    ),
  )

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), 'orvanta-player-host-'))
  const tls = createTestTls([`*.${ENDPOINT_HOST}`])
  const certificate = join(work, 'store-cert.pem')
  writeFileSync(certificate, tls.cert)
  store = new TosFake({
    key: tls.key,
    cert: tls.cert,
    endpointHost: ENDPOINT_HOST,
    accessKeyId: 'AKLTe2e',
    secretKey: 'e2e-secret',
  })
  service = new AsrFake({
    appKey: 'e2e-app-key',
    accessKey: 'e2e-access-key',
    fetchAudio: loopbackFetch(tls.ca),
    pendingQueries: 0,
    utterances,
  })
  await Promise.all([store.start(), service.start()])
  const closed = `http://127.0.0.1:${await freePort()}`
  host = await HostSession.start({
    env: {
      ORVANTA_ASR_ORIGIN: service.origin,
      ORVANTA_LLM_CHAT_ORIGIN: closed,
      ORVANTA_LLM_RESPONSES_ORIGIN: closed,
      ORVANTA_TEST_TLS_CERT: certificate,
      ORVANTA_TEST_TLS_HOSTS: `${BUCKET}.${ENDPOINT_HOST}`,
    },
  })
  await storeAndReload(host, 'orvanta-model-settings', fakeServicesSettings(store.endpoint, BUCKET))

  // A 75-second lecture in x264's default keyframe spacing, as recorded lectures come.
  const lecture = join(work, '第二讲 频谱.mp4')
  execFileSync('ffmpeg', [
    ...['-hide_banner', '-loglevel', 'error', '-y'],
    ...['-f', 'lavfi', '-i', 'testsrc=size=640x360:rate=25:duration=75'],
    ...['-f', 'lavfi', '-i', 'sine=frequency=330:duration=75'],
    ...['-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', lecture],
  ])
  const known = new Set((await topics(host)).map((t) => t.id))
  await chooseFiles(host, 'input[data-import-input]', [lecture])
  lectureId = (await newTopic(host, known)).id
  const done = await topicFinished(host, lectureId)
  expect(done.audioStatus).toBe('done')
}, 240_000)

/** A real click by the driver: the web view lets media play only on a user gesture. */
async function click(selector: string) {
  const { base, id } = host.session
  const call = async (path: string, body: unknown) => {
    const response = await fetch(`${base}/session/${id}${path}`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify(body),
    })
    return ((await response.json()) as { value: Record<string, string> }).value
  }
  const element = await call('/element', { using: 'css selector', value: selector })
  await call(`/element/${Object.values(element)[0]}/click`, {})
}

afterAll(async () => {
  await host?.stop()
  await Promise.all([store?.stop(), service?.stop()])
  if (work) rmSync(work, { recursive: true, force: true })
})

describe('the player in the real host', () => {
  it('seeks to a row clicked while the video is still loading', async () => {
    await host.session.refresh()
    await host.waitForPage()
    // Clicked the moment the row appears: the video is read from the media store after that.
    const before = await host.session.executeAsync<number | null>(
      `const done = arguments[arguments.length - 1]
       const click = () => {
         const button = [...document.querySelectorAll('[data-transcript-list] button')]
           .find((b) => b.textContent === '[01:05]')
         if (!button) return false
         const video = document.querySelector('video.orvanta-player')
         button.click()
         done(video ? video.readyState : null)
         return true
       }
       if (!click()) new MutationObserver((_, o) => { if (click()) o.disconnect() })
         .observe(document.body, { subtree: true, childList: true })`,
    )
    expect(before ?? 0).toBe(0)
    await seekedTo(65)
  })

  it('plays with subtitles, and rows still seek after playing', async () => {
    await video('video.currentTime = 0')
    await click('.plyr__controls [data-plyr="play"]')
    await waitFor('a subtitle on screen', () =>
      host.session.execute<string>(
        `return document.querySelector('.plyr__captions')?.textContent ?? ''`,
      ),
    )
    const cues = await video<number>('return video.textTracks[0].cues.length')
    expect(cues).toBe(3)
    await waitFor('some playing', () => video<boolean>('return video.currentTime > 1'))
    mkdirSync(results, { recursive: true })
    writeFileSync(join(results, 'host-player-playing.png'), await host.session.screenshot())
    await clickRow('[00:10]')
    await seekedTo(10)
    await clickRow('[01:05]')
    await seekedTo(65)
    await waitFor('the subtitle of the row', () =>
      host.session.execute<boolean>(
        `return document.querySelector('.plyr__captions')?.textContent === '这一段讲频谱 a < b & c。'`,
      ),
    )
    await video('video.pause()')
  })

  it('draws its frame into a canvas that stays readable', async () => {
    const url = await video<string>(
      `const canvas = document.createElement('canvas')
       canvas.width = video.videoWidth
       canvas.height = video.videoHeight
       canvas.getContext('2d').drawImage(video, 0, 0)
       return canvas.toDataURL('image/jpeg')`,
    )
    expect(url.startsWith('data:image/jpeg')).toBe(true)
  })
})
