// The transcription road in the real host: lectures generated here are picked in the window's
// import input, extracted by the page's FFmpeg, uploaded over TLS to the object-store fake (its
// test certificate trusted by the host only under automation, bucket names under "localhost"),
// submitted and polled through the host's speech relay against the speech fake.
import { createHash } from 'node:crypto'
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { AsrFake, type AsrJob } from '../fakes/asrFake'
import { loopbackFetch } from '../fakes/tosFetch'
import { TosFake } from '../fakes/tosFake'
import { createTestTls, type TestTls } from '../fakes/tosTls'
import { freePort, HostSession } from './harness/host'
import {
  chooseFiles,
  newTopic,
  storeAndReload,
  storedAudio,
  topicById,
  topicFinished,
  topics,
  waitFor,
} from './transcriptionHostPage'
import { loopedLecture, makeLectures, probe, speech, type Lecture } from './transcriptionMedia'
import { fakeServicesSettings } from './fixtures/modelSettings'

const ENDPOINT_HOST = 'tos.localhost'
const BUCKET = 'lectures'
const IMPORT_INPUT = 'input[data-import-input]'

let work: string
let tls: TestTls
let store: TosFake
let service: AsrFake
let env: Record<string, string>
let short: ReturnType<typeof makeLectures>
let long: Lecture

const endStates = new Set(['done', 'error', 'upload_error'])

const md5 = (bytes: Buffer) => createHash('md5').update(bytes).digest('hex')

// The recognised text names the audio the service downloaded, so each topic's transcript shows
// whose audio its job received.
function utterances(job: AsrJob) {
  return [
    { text: '同学们好，今天我们讲傅里叶变换。', start_time: 0, end_time: 2350 },
    { text: `audio ${job.audio ? md5(job.audio) : 'missing'}`, start_time: '2350', end_time: 5120 },
  ]
}

function settingsRecord() {
  return fakeServicesSettings(store.endpoint, BUCKET)
}

async function startHost(dataDir?: string): Promise<HostSession> {
  const host = await HostSession.start({ dataDir, env })
  if (!dataDir) await storeAndReload(host, 'orvanta-model-settings', settingsRecord())
  return host
}

/** Picks `lecture` in the sidebar; unless `overlapping`, once the last import has ended. */
async function pick(host: HostSession, lecture: Lecture, overlapping = false): Promise<string> {
  const known = new Set((await topics(host)).map((t) => t.id))
  // The sidebar clears its input only once the last import has ended: until then the same file
  // chosen again is no change, and no import starts.
  await waitFor('the import input to be free', async () => {
    if (overlapping) return true
    const value = await host.session.execute<string>(
      'return document.querySelector(arguments[0]).value',
      IMPORT_INPUT,
    )
    return value === ''
  })
  await chooseFiles(host, IMPORT_INPUT, [lecture.path])
  return (await newTopic(host, known)).id
}

function mp3Probe(base64: string, name: string) {
  const path = join(work, name)
  writeFileSync(path, Buffer.from(base64, 'base64'))
  return probe(path)
}

function jobOf(audioUrl: string | undefined): AsrJob {
  const job = [...service.jobs.values()].find((j) => j.audioUrl === audioUrl)
  if (!job) throw new Error(`no job for ${audioUrl}`)
  return job
}

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), 'orvanta-e2e-host-asr-'))
  short = makeLectures(
    work,
    speech(work, 'intro', 'Good morning. Today we study the Fourier transform.'),
    'intro',
  )
  const heat = speech(
    work,
    'heat',
    'In this lecture we derive the heat equation from conservation of energy.',
  )
  // Long enough that its extraction is still running when the second file is picked.
  long = loopedLecture(work, heat, 600, 'heat')

  tls = createTestTls([`*.${ENDPOINT_HOST}`])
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
    pendingQueries: 1,
    utterances,
  })
  await Promise.all([store.start(), service.start()])
  // Nothing listens there: the outline run that follows a transcript fails at once, locally.
  const closed = `http://127.0.0.1:${await freePort()}`
  env = {
    ORVANTA_ASR_ORIGIN: service.origin,
    ORVANTA_LLM_CHAT_ORIGIN: closed,
    ORVANTA_LLM_RESPONSES_ORIGIN: closed,
    ORVANTA_TEST_TLS_CERT: certificate,
    ORVANTA_TEST_TLS_HOSTS: `${BUCKET}.${ENDPOINT_HOST}`,
  }
  // The media are spoken and encoded here (espeak, sox, ffmpeg), which takes minutes while the
  // other files run beside this one.
}, 600_000)

afterAll(async () => {
  await Promise.all([store?.stop(), service?.stop()])
  if (work) rmSync(work, { recursive: true, force: true })
})

describe('a lecture imported in the real host', () => {
  let host: HostSession
  beforeAll(async () => {
    host = await startHost()
  })
  afterAll(async () => {
    await host?.stop()
  })

  it('is extracted, uploaded, submitted through the relay and polled into segments', async () => {
    service.reset()
    const preflights = store.preflights
    const id = await pick(host, short.mp4)
    const topic = await topicFinished(host, id)

    // The fake checks the relayed headers, in the page's order, and the exact submit body.
    expect(service.rejections).toEqual([])
    expect(topic.audioStatus, JSON.stringify(topic.asrDebug)).toBe('done')
    const mp3 = await storedAudio(host, id)
    expect(mp3).not.toBeNull()
    expect(mp3Probe(mp3!, 'intro.mp3')).toMatchObject({
      codec: 'mp3',
      sampleRate: 16000,
      channels: 1,
    })
    expect(Math.abs(mp3Probe(mp3!, 'intro.mp3').duration - short.mp4.duration)).toBeLessThan(0.5)
    expect(
      topic.transcripts.map(({ startTime, endTime, text }) => [startTime, endTime, text]),
    ).toEqual([
      [0, 2.35, '同学们好，今天我们讲傅里叶变换。'],
      [2.35, 5.12, `audio ${md5(Buffer.from(mp3!, 'base64'))}`],
    ])
    expect(topic.asrDebug).toMatchObject({
      stage: 'done',
      uploadStatus: 200,
      submitStatusCode: '20000000',
      queryStatusCode: '20000000',
    })
    expect(topic.asrDebug?.audioUrl).toBe(topic.asrDebug?.tosGetUrl)
    expect(topic.asrTaskRequestId).toBeUndefined()

    const job = jobOf(topic.asrDebug?.audioUrl)
    expect(job.logId).toBe(topic.asrDebug?.logId)
    expect(job.audio?.equals(Buffer.from(mp3!, 'base64'))).toBe(true)
    expect(service.submits).toBe(1)
    expect(store.preflights).toBeGreaterThan(preflights)
    expect(store.requests.filter((r) => r.method === 'PUT').at(-1)).toMatchObject({
      bucket: BUCKET,
      origin: 'orvanta://localhost',
      status: 200,
    })
  })

  it('fails a video without audio after a good run, without that run’s audio', async () => {
    const submits = service.submits
    const id = await pick(host, short.silent)
    const topic = await topicFinished(host, id)

    expect(topic.audioStatus).toBe('error')
    expect(topic.asrDebug?.errorMessage).toContain('FFmpeg wrote no audio')
    expect(topic.transcripts).toEqual([])
    expect(await storedAudio(host, id)).toBeNull()
    expect(service.submits).toBe(submits)
  })

  it.each([
    {
      refusal: 'the bucket’s cross-origin rules leave out the page',
      arrange: () => {
        const allowed = store.allowedOrigins.splice(0)
        return () => store.allowedOrigins.push(...allowed)
      },
      message:
        'TOS PUT 请求被浏览器拦截，请检查桶 CORS 是否允许 Origin=orvanta://localhost、Method=PUT 且放行 Content-Type。',
    },
    {
      refusal: 'the store answers the PUT with 403',
      arrange: () => {
        store.failNextPut(403, '<Error><Code>AccessDenied</Code></Error>')
        // Left unused, it would refuse the next scenario's upload.
        return () => store.clearFailures()
      },
      message: 'TOS PUT failed: 403 <Error><Code>AccessDenied</Code></Error>',
    },
  ])('ends in an upload error when $refusal', async ({ arrange, message }) => {
    const submits = service.submits
    const restore = arrange()
    try {
      const topic = await topicFinished(host, await pick(host, short.mp4))
      expect(topic).toMatchObject({
        audioStatus: 'upload_error',
        asrDebug: { stage: 'upload_error', errorMessage: message },
      })
      expect(service.submits).toBe(submits)
    } finally {
      restore()
    }
  })

  it('gives two overlapping imports each their own audio', async () => {
    const submits = service.submits
    const first = await pick(host, long)
    await waitFor('the first extraction to start', async () => {
      const topic = await topicById(host, first)
      return topic.videoFileId !== undefined && topic.audioStatus === 'extracting'
    })
    const second = await pick(host, short.mkv, true)
    // The second import began while the first was still extracting.
    expect((await topicById(host, first)).audioStatus).toBe('extracting')

    const finishedTopics = await Promise.all([
      topicFinished(host, first),
      topicFinished(host, second),
    ])
    expect(service.submits).toBe(submits + 2)
    for (const [topic, lecture] of [
      [finishedTopics[0], long],
      [finishedTopics[1], short.mkv],
    ] as const) {
      expect(topic.audioStatus, JSON.stringify(topic.asrDebug)).toBe('done')
      const mp3 = await storedAudio(host, topic.id)
      const audio = Buffer.from(mp3!, 'base64')
      expect(Math.abs(mp3Probe(mp3!, `${topic.id}.mp3`).duration - lecture.duration)).toBeLessThan(
        0.5,
      )
      expect(jobOf(topic.asrDebug?.audioUrl).audio?.equals(audio)).toBe(true)
      expect(topic.transcripts.at(-1)?.text).toBe(`audio ${md5(audio)}`)
    }
  })
})

describe('a restart of the host while a job is polled', () => {
  it('keeps the job on the topic and the page resumes it once, without a new submit', async () => {
    service.reset()
    service.set({ pendingQueries: 1_000 })
    let host = await startHost()
    const profile = host.dataDir
    try {
      const id = await pick(host, short.mp4)
      const polled = await waitFor('the job to be polled', async () => {
        const topic = await topicById(host, id)
        if (endStates.has(topic.audioStatus)) {
          throw new Error(`the import ended before a query: ${JSON.stringify(topic.asrDebug)}`)
        }
        const job = topic.asrTaskRequestId ? service.jobs.get(topic.asrTaskRequestId) : undefined
        return job && job.queries > 0 ? { topic, job } : undefined
      })
      expect(polled.topic.audioStatus).toBe('transcribing')
      await host.stop({ keepData: true })
      const queriesBeforeRestart = polled.job.queries
      // The next query finds the job finished.
      service.set({ pendingQueries: queriesBeforeRestart })

      // The page polls the same job again by itself once it is loaded.
      host = await HostSession.start({ dataDir: profile, env })
      const finished = await topicFinished(host, id)
      expect(service.rejections).toEqual([])
      expect(finished.audioStatus).toBe('done')
      expect(finished.asrTaskRequestId).toBeUndefined()
      expect(finished.transcripts.at(-1)?.text).toBe(`audio ${md5(polled.job.audio!)}`)
      expect(service.submits).toBe(1)
      // The old host has ended before the restart: this is the new page's one resume.
      expect(polled.job.queries).toBe(queriesBeforeRestart + 1)
    } finally {
      await host.stop()
      rmSync(profile, { recursive: true, force: true })
      service.set({ pendingQueries: 1 })
    }
  }, 240_000)
})
