// The player and main pane in the real host: a lecture picked into the window plays with its
// subtitles, the transcript's rows seek (also before the video is loaded and after playing, with
// x264's default keyframe spacing), the frame is drawable; the three re-transcriptions reach the
// fakes as they should, and a reload repairs and resumes what the last page left running.
import { execFileSync } from 'node:child_process'
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { buildMindmapGraph } from '../../web/course/mindmapGraph'
import type { Topic } from '../../web/store/types'
import { AsrFake, type AsrJob } from '../fakes/asrFake'
import { loopbackFetch } from '../fakes/tosFetch'
import { TosFake } from '../fakes/tosFake'
import { createTestTls } from '../fakes/tosTls'
import { fakeServicesSettings } from './fixtures/modelSettings'
import { clickInPage, pointAtInPage, xdotool } from './harness/desktop'
import { freePort, HostSession } from './harness/host'
import { pageActions } from './peripheryPage'
import {
  chooseFiles,
  newTopic,
  readStored,
  storeAndReload,
  topicById,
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

// Where each seek landed, from the page's own events: a playing video moves on at once, so
// polling its position could miss the moment it stood at the target.
const watchSeeks = `window.__seeks = []
  if (!window.__seeksWatched) {
    window.__seeksWatched = true
    document.addEventListener('seeked', (e) => window.__seeks.push(e.target.currentTime), true)
  }`

/** Clicks the time button of the row that starts at `label`, as the user does. */
const clickRow = (label: string) =>
  host.session.execute(
    `${watchSeeks}
     const button = [...document.querySelectorAll('[data-transcript-list] button')]
       .find((b) => b.textContent === arguments[0])
     if (!button) throw new Error('no row ' + arguments[0])
     button.click()`,
    label,
  )

/** The time text of the highlighted transcript row, or null. */
const activeRow = () =>
  host.session.execute<string | null>(
    `return document.querySelector('[data-transcript-list] [data-active] button')?.textContent ?? null`,
  )

const seekedTo = (seconds: number) =>
  waitFor(`the video at ${seconds} s`, () =>
    video<boolean>(
      `const near = (t) => Math.abs(t - arguments[0]) < 0.5
       return !!video && video.readyState >= 1 && !video.seeking &&
         (near(video.currentTime) || (window.__seeks ?? []).some(near))`,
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
    // Set on the element itself, as other views do: the highlight follows the element.
    await video('video.currentTime = 0')
    await seekedTo(0)
    await waitFor('the first row highlighted', async () => (await activeRow()) === '[00:00]')
    await click('.plyr__controls [data-plyr="play"]')
    await waitFor('a subtitle on screen', () =>
      host.session.execute<string>(
        `return document.querySelector('.plyr__captions')?.textContent ?? ''`,
      ),
    )
    const cues = await video<number>('return video.textTracks[0].cues.length')
    expect(cues).toBe(3)
    await waitFor('some playing', () => video<boolean>('return video.currentTime > 1'))
    // The snapshot shows what was last painted: let the page paint what it holds now.
    await host.session.executeAsync(
      `const done = arguments[arguments.length - 1]
       requestAnimationFrame(() => requestAnimationFrame(() => done()))`,
    )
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

type TopicRecord = { state: { topics: Topic[]; activeTopicId: string | null }; version: number }

const puts = () => store.requests.filter((r) => r.method === 'PUT').length
const retranscribeButton = () =>
  host.session.execute<{ label: string; title: string; disabled: boolean } | null>(
    `const button = document.querySelector('[data-retranscribe]')
     return button && { label: button.textContent, title: button.title, disabled: button.disabled }`,
  )
const buttonReads = (label: string) =>
  waitFor(`the button to read ${label}`, async () => {
    const button = await retranscribeButton()
    return button && !button.disabled && button.label === label ? button : undefined
  })
/** The speech fake's job that a topic's diagnostics name. */
const jobOf = (topic: Topic) => {
  const job = [...service.jobs.values()].find((j) => j.logId === topic.asrDebug?.logId)
  if (!job) throw new Error(`no job for ${topic.id}`)
  return job
}
const texts = (topic: Topic) => topic.transcripts.map((s) => s.text)
const spoken = utterances().map((u) => u.text)

describe('re-transcription and recovery in the real host', () => {
  let importJob: AsrJob
  let retryJob: AsrJob

  it('uploads once and submits a new job on a confirmed full retry', async () => {
    const before = await topicById(host, lectureId)
    importJob = jobOf(before)
    const [putsBefore, submitsBefore] = [puts(), service.submits]
    // A transcript is there and an audio URL is held: the click asks first.
    expect(await buttonReads('重试')).toMatchObject({ title: '重试转写' })
    await click('[data-retranscribe]')
    await waitFor('the confirmation', () =>
      host.session.execute<boolean>(
        `return !!document.querySelector('[role="dialog"]')?.textContent.includes('重新转写确认')`,
      ),
    )
    await host.session.execute(
      `[...document.querySelectorAll('[role="dialog"] button')]
         .find((b) => b.textContent === '确定重新转写').click()`,
    )
    const after = await waitFor('the new job to finish', async () => {
      const topic = await topicById(host, lectureId)
      return topic.audioStatus === 'done' && topic.asrDebug?.logId !== before.asrDebug?.logId
        ? topic
        : undefined
    })
    expect(puts()).toBe(putsBefore + 1)
    expect(service.submits).toBe(submitsBefore + 1)
    retryJob = jobOf(after)
    expect(retryJob.requestId).not.toBe(importJob.requestId)
    expect(texts(after)).toEqual(spoken)
  })

  it('repairs and resumes what a reloaded page left; refreshes and resubmits without uploads', async () => {
    const record = (await readStored<TopicRecord>(host, 'orvanta-topic-storage'))!
    const lecture = record.state.topics.find((t) => t.id === lectureId)!
    const audioUrl = lecture.asrDebug?.audioUrl
    const oldDebug = {
      startedAt: 1_700_000_000_000,
      stage: 'uploading',
      tosPutUrl: 'https://lectures.tos.localhost/old.mp3',
    } as const
    const bare = { ...lecture, videoFileId: undefined, transcripts: [], asrDebug: null }
    record.state.topics.push(
      // Reloaded while its job was polled.
      {
        ...bare,
        id: 'polled',
        audioStatus: 'transcribing',
        asrTaskRequestId: importJob.requestId,
        asrTaskLogId: importJob.logId,
      },
      // Reloaded while its audio was being uploaded.
      { ...bare, id: 'uploading', audioStatus: 'uploading', asrDebug: oldDebug },
      // Its poll timed out; the job is still held.
      {
        ...bare,
        id: 'timed-out',
        audioStatus: 'error',
        asrTaskRequestId: retryJob.requestId,
        asrTaskLogId: retryJob.logId,
        asrDebug: { startedAt: 1, stage: 'asr_error', errorMessage: 'ASR 查询超时（5分钟）' },
      },
    )
    // The lecture's last submit failed: no transcript and no job, the uploaded audio's URL held.
    Object.assign(lecture, {
      audioStatus: 'error',
      transcripts: [],
      asrTaskRequestId: undefined,
      asrTaskLogId: undefined,
      asrDebug: { ...lecture.asrDebug, stage: 'asr_error', errorMessage: 'Submit failed: 500' },
    })
    record.state.activeTopicId = 'timed-out'
    const [putsBefore, submitsBefore] = [puts(), service.submits]
    const [importQueries, retryQueries] = [importJob.queries, retryJob.queries]
    await storeAndReload(host, 'orvanta-topic-storage', record)

    const polled = await topicFinished(host, 'polled')
    expect(polled.audioStatus).toBe('done')
    expect(texts(polled)).toEqual(spoken)
    expect(importJob.queries).toBe(importQueries + 1)
    const uploading = await topicById(host, 'uploading')
    expect(uploading.audioStatus).toBe('error')
    expect(uploading.asrDebug).toEqual(oldDebug)
    expect([puts(), service.submits]).toEqual([putsBefore, submitsBefore])

    // refresh_query polls the held job again, without asking.
    expect(await buttonReads('刷新')).toMatchObject({ title: '刷新查询' })
    await click('[data-retranscribe]')
    const refreshed = await waitFor('the refreshed job', async () => {
      const topic = await topicById(host, 'timed-out')
      return topic.audioStatus === 'done' ? topic : undefined
    })
    expect(texts(refreshed)).toEqual(spoken)
    expect(retryJob.queries).toBe(retryQueries + 1)
    expect([puts(), service.submits]).toEqual([putsBefore, submitsBefore])

    // resubmit hands the uploaded URL to a new job, without asking.
    await click(`[data-sidebar] [data-topic-id="${lectureId}"]`)
    expect(await buttonReads('重试')).toMatchObject({ title: '重试转写' })
    expect(
      await host.session.execute<string>(
        `return document.querySelector('[data-transcript-empty]')?.textContent ?? ''`,
      ),
    ).toBe('转写失败，可点击右上方“重试转写”重新发起请求。')
    await click('[data-retranscribe]')
    const resubmitted = await waitFor('the resubmitted job', async () => {
      const topic = await topicById(host, lectureId)
      return topic.audioStatus === 'done' ? topic : undefined
    })
    expect(service.submits).toBe(submitsBefore + 1)
    expect(jobOf(resubmitted).audioUrl).toBe(audioUrl)
    expect(texts(resubmitted)).toEqual(spoken)
    expect(puts()).toBe(putsBefore)
    expect(service.rejections).toEqual([])
  })
})

describe('a student between lectures in the real host', () => {
  const { page, until, shown, screenshot, clickText } = pageActions(() => host)
  const outline = JSON.stringify([{ time: '00:10', title: '周期信号', details: [] }])
  const mindmap = buildMindmapGraph(
    [
      { id: 'root', label: '傅里叶变换', parentId: null },
      { id: 'n1', label: '周期信号', parentId: 'root' },
    ],
    [{ source: 'root', target: 'n1' }],
  )
  const finished = { outline, outlineStatus: 'done', outlineError: null, mindmap } as const
  const slidesButton = () =>
    page<{ disabled: boolean; title: string } | null>(
      `const b = [...document.querySelectorAll('[data-face="ppt"] button')]
         .find((button) => button.textContent === '提取课件截图')
       return b && { disabled: b.disabled, title: b.title }`,
    )
  const openSlides = async () => {
    await clickText('[role="tablist"] button', '内容结构')
    await clickText('[data-face-tab]', '课件截图')
    return until('the slides button', slidesButton)
  }

  it('keeps a finished outline and mind map through a re-transcription that fails', async () => {
    const record = (await readStored<TopicRecord>(host, 'orvanta-topic-storage'))!
    const lecture = record.state.topics.find((t) => t.id === lectureId)!
    Object.assign(lecture, finished, {
      asrTaskRequestId: undefined,
      asrTaskLogId: undefined,
      mindmapStatus: 'done',
    })
    record.state.activeTopicId = lectureId
    await storeAndReload(host, 'orvanta-topic-storage', record)
    // The new job's first query fails: the run throws after its upload and submit.
    service.queueReply('query', { httpStatus: 500, code: '55000000', message: 'query down' })
    await clickText('[data-retranscribe]', '重试')
    await clickText('[role="dialog"] button', '确定重新转写')
    const failed = await until('the failed run', async () => {
      const topic = await topicById(host, lectureId)
      return topic.audioStatus === 'error' ? topic : undefined
    })
    expect(failed.asrDebug?.errorMessage).toContain('Query failed: 500')
    expect(failed).toMatchObject({ ...finished, mindmapStatus: 'done' })
    expect(texts(failed)).toEqual(spoken)
    expect(await openSlides()).toMatchObject({ disabled: false })

    // The same job answers at the next refresh: the outline and mind map are not made again.
    await clickText('[data-retranscribe]', '刷新')
    const refreshed = await until('the refreshed job', async () => {
      const topic = await topicById(host, lectureId)
      return topic.audioStatus === 'done' ? topic : undefined
    })
    expect(refreshed).toMatchObject({ ...finished, mindmapStatus: 'done' })
  })

  it('drops a seek no player took on a cleaned lecture when the next lecture opens', async () => {
    const record = (await readStored<TopicRecord>(host, 'orvanta-topic-storage'))!
    const lecture = record.state.topics.find((t) => t.id === lectureId)!
    lecture.lastPlaybackTime = 30
    // A second lecture with a copy of the video and a long transcript, to be cleaned.
    const rows = Array.from({ length: 150 }, (_, i) => ({
      id: `row-${i}`,
      startTime: i,
      endTime: i + 1,
      text: `第 ${i} 秒：傅里叶级数把周期信号写成正弦与余弦之和。`,
    }))
    const cleaned = { ...lecture, ...finished, id: 'cleaned', title: '第三讲 已清理' }
    Object.assign(cleaned, { videoFileId: 'video:cleaned', transcripts: rows, lastPlaybackTime: 0 })
    record.state.topics.unshift(cleaned)
    record.state.activeTopicId = 'cleaned'
    await host.session.run(
      `async (from, to) => {
        const db = await new Promise((resolve, reject) => {
          const open = indexedDB.open('orvanta-media-storage')
          open.onsuccess = () => resolve(open.result)
          open.onerror = () => reject(open.error)
        })
        const store = db.transaction('videos', 'readwrite').objectStore('videos')
        await new Promise((resolve, reject) => {
          const get = store.get(from)
          get.onsuccess = () => {
            const put = store.put(get.result, to)
            put.onsuccess = resolve
            put.onerror = () => reject(put.error)
          }
          get.onerror = () => reject(get.error)
        })
        db.close()
      }`,
      lecture.videoFileId,
      'video:cleaned',
    )
    await storeAndReload(host, 'orvanta-topic-storage', record)

    await clickText('aside[data-sidebar] button', '存储管理')
    await clickText('[data-storage-row="cleaned"] button', '保留笔记并清理视频')
    await clickText('.ant-modal-confirm button', '确认清理')
    await until('the workspace without a video', () =>
      page<boolean>(`return document.body.textContent.includes('当前主题没有可播放视频')`),
    )
    await until('the confirmation gone', async () => !(await shown('.ant-modal-confirm')))
    await clickInPage(host.session, '[data-storage-manager] button[aria-label="关闭"]')
    await until('the storage manager gone', async () => !(await shown('[data-storage-manager]')))

    await clickText('[data-transcript-list] button', '[00:05]')
    await clickInPage(host.session, `aside[data-sidebar] [data-topic-id="${lectureId}"]`)
    const opened = await until('the lecture at a position', () =>
      video<number | null>(
        `const at = (t) => Math.abs(video.currentTime - t) < 0.5
         return video && video.dataset.topicId === arguments[0] && video.readyState >= 1 &&
           !video.seeking && (at(30) || at(5)) ? video.currentTime : null`,
        lectureId,
      ),
    )
    expect(opened).toBeCloseTo(30, 0)
    expect((await topicById(host, lectureId)).lastPlaybackTime).toBeCloseTo(30, 0)
  })

  it('offers no slide extraction on the cleaned lecture, saying why', async () => {
    await clickInPage(host.session, 'aside[data-sidebar] [data-topic-id="cleaned"]')
    await until('the workspace without a video', () =>
      page<boolean>(`return document.body.textContent.includes('当前主题没有可播放视频')`),
    )
    expect(await openSlides()).toEqual({ disabled: true, title: '当前主题没有可播放视频' })
    // The lecture that kept its video offers it.
    await clickInPage(host.session, `aside[data-sidebar] [data-topic-id="${lectureId}"]`)
    await until('the slides button enabled', async () => {
      const button = await slidesButton()
      return button && !button.disabled && button.title === ''
    })
  })

  it('never shows a transcript row under the floating bar', async () => {
    await clickInPage(host.session, 'aside[data-sidebar] [data-topic-id="cleaned"]')
    await until('the long transcript', () =>
      page<boolean>(`return !!document.querySelector('[data-segment-id^="row-"]')`),
    )
    // Real wheel turns over the list, as a student reads on; turned again while it has not moved
    // (a turn before the list can scroll moves nothing, as a user's would not).
    await pointAtInPage(host.session, '[data-transcript-list]')
    await until('the list scrolled', async () => {
      const scrolled = await page<boolean>(
        `return document.querySelector('[data-transcript-list]').scrollTop > 30`,
      )
      if (!scrolled) await xdotool('click', '--repeat', '3', '--delay', '50', '5')
      return scrolled
    })
    // Every row the list lets show, even in part, lies below the bar.
    const covered = await page<string[]>(
      `const list = document.querySelector('[data-transcript-list]').getBoundingClientRect()
       const bar = document.querySelector('[data-main-pane] .island-tab').getBoundingClientRect()
       return [...document.querySelectorAll('[data-transcript-list] [data-segment-id]')]
         .filter((row) => {
           const r = row.getBoundingClientRect()
           // The part the list lets show starts at its top edge at the highest.
           return r.bottom > list.top && r.top < list.bottom && Math.max(r.top, list.top) < bar.bottom
         })
         .map((row) => row.dataset.segmentId)`,
    )
    expect(covered).toEqual([])
    await screenshot('host-transcript-bar.png')
  })
})
