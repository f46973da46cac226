import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { AsrFake } from '../../tests/fakes/asrFake'
import { asrRelayBridge } from '../../tests/fakes/asrRelay'
import { loopbackFetch } from '../../tests/fakes/tosFetch'
import { TosFake } from '../../tests/fakes/tosFake'
import { createTestTls, type TestTls } from '../../tests/fakes/tosTls'
import { createDefaultSettings, useModelSettingsStore, type ModelSettings } from '../store/settings'
import type { ProxyResponse } from '../host/relays'
import { pollAsrTask, refreshQueryPollOptions, resumeAsrTask, transcribeAudio } from './asrRun'

const PLACEHOLDER = 'ASR 转写未成功，请检查火山参数与音频 URL 是否可公网访问后重试。'
const STORED_URL = 'https://lectures.tos.orvanta.test/orvanta/asr-audio/1-a.mp3'

function configure(settings: Partial<ModelSettings> = {}): void {
  useModelSettingsStore.getState().replaceSettings({
    ...createDefaultSettings(),
    asrAppKey: 'app-key',
    asrAccessKey: 'access-key',
    ...settings,
  })
}

type Answer = { status?: number; code?: string; message?: string; body?: string }

/**
 * The host bridge with an in-memory service behind it, for the timing tests: submits are
 * accepted, each query takes the next scripted answer (or "still running").
 */
function scriptedService(queries: Answer[] = []) {
  const events: string[] = []
  const queryTimes: number[] = []
  const bridge = {
    listen: () => Promise.resolve(() => undefined),
    invoke: vi.fn((name: string, args: Record<string, unknown>): Promise<ProxyResponse> => {
      const { endpoint } = args.payload as { endpoint: string }
      events.push(endpoint)
      if (name !== 'proxy_volc_asr') return Promise.reject(`Command ${name} not found`)
      if (endpoint === 'submit') {
        return Promise.resolve({
          status: 200,
          headers: {
            'x-api-status-code': '20000000',
            'x-api-message': 'OK',
            'x-tt-logid': 'log-1',
          },
          body: '{}',
        })
      }
      queryTimes.push(Date.now())
      const answer = queries.shift() ?? { code: '20000002', message: 'processing' }
      const headers: Record<string, string> = {}
      if (answer.code) headers['x-api-status-code'] = answer.code
      if (answer.message) headers['x-api-message'] = answer.message
      return Promise.resolve({ status: answer.status ?? 200, headers, body: answer.body ?? '{}' })
    }),
  }
  vi.stubGlobal('__ORVANTA_HOST__', bridge)
  return { bridge, events, queryTimes }
}

const finished = (body: string): Answer => ({ code: '20000000', message: 'OK', body })
const utterances = JSON.stringify({
  result: { utterances: [{ text: '第一句', start_time: 0, end_time: 1200 }] },
})

describe('transcription runs', () => {
  beforeEach(() => {
    vi.useFakeTimers()
    configure()
  })
  afterEach(() => {
    vi.useRealTimers()
    vi.unstubAllGlobals()
    vi.restoreAllMocks()
  })

  const reuse = { skipUploadIfUrlExists: true, existingAudioUrl: STORED_URL }

  it.each(['asrAppKey', 'asrAccessKey'] as const)(
    'fails at once without %s, reporting no stage and uploading nothing',
    async (credential) => {
      configure({ [credential]: ' ' })
      const { bridge } = scriptedService()
      const onStageChange = vi.fn()
      const fetchSpy = vi.spyOn(globalThis, 'fetch')
      for (const result of [
        await transcribeAudio(new Blob(['x']), { onStageChange }),
        await resumeAsrTask('req', 'log'),
      ]) {
        expect(result).toMatchObject({ success: false, failedStage: 'asr' })
        expect(result.task).toBeUndefined()
        expect(result.debug).toMatchObject({
          stage: 'asr_error',
          errorMessage: '缺少火山ASR鉴权参数',
        })
        expect(result.transcripts.map((s) => s.text)).toEqual([PLACEHOLDER])
      }
      expect(onStageChange).not.toHaveBeenCalled()
      expect(bridge.invoke).not.toHaveBeenCalled()
      expect(fetchSpy).not.toHaveBeenCalled()
    },
  )

  it.each([
    {
      name: 'a new run',
      start: () => transcribeAudio(new Blob(['x']), reuse),
      window: 300_000,
      queries: 30,
      message: 'ASR 查询超时（5分钟）',
    },
    {
      name: 'a refresh query',
      start: () => resumeAsrTask('req-r', 'log-1', refreshQueryPollOptions),
      window: 10_000,
      queries: 5,
      message: 'ASR 查询超时（10秒）',
    },
    {
      name: 'a start-up recovery',
      start: () => resumeAsrTask('req-r', 'log-1'),
      window: 300_000,
      queries: 30,
      message: 'ASR 查询超时',
    },
  ])(
    'ends $name after its window and keeps the task',
    async ({ start, window, queries, message }) => {
      const { queryTimes } = scriptedService()
      const startedAt = Date.now()
      const run = start()
      await vi.advanceTimersByTimeAsync(window + 60_000)
      const result = await run
      expect(queryTimes).toHaveLength(queries)
      expect(queryTimes[0]).toBe(startedAt)
      expect(result).toMatchObject({ success: false, failedStage: 'asr', task: { logId: 'log-1' } })
      expect(result.debug).toMatchObject({ stage: 'asr_error', errorMessage: message })
      expect(result.debug.endedAt! - startedAt).toBe(window)
      expect(result.transcripts.map((s) => s.text)).toEqual([PLACEHOLDER])
    },
  )

  it('finishes on the third query after 20 seconds and announces the job once before it', async () => {
    const { events } = scriptedService([
      { code: '20000001', message: 'queued' },
      { code: '20000002', message: 'processing' },
      finished(utterances),
    ])
    const tasks: unknown[] = []
    const run = transcribeAudio(new Blob(['x']), {
      ...reuse,
      onStageChange: (stage) => events.push(`stage:${stage}`),
      onTaskCreated: (task) => {
        tasks.push(task)
        events.push('task')
      },
    })
    await vi.advanceTimersByTimeAsync(20_000)
    const result = await run
    expect(events).toEqual(['stage:transcribing', 'submit', 'task', 'query', 'query', 'query'])
    expect(tasks).toEqual([{ requestId: expect.any(String), logId: 'log-1' }])
    expect(result).toMatchObject({ success: true, task: tasks[0] })
    expect(result.failedStage).toBeUndefined()
    expect(result.transcripts).toMatchObject([{ startTime: 0, endTime: 1.2, text: '第一句' }])
    expect(result.debug).toMatchObject({
      stage: 'done',
      queryStatusCode: '20000000',
      audioUrl: STORED_URL,
    })
    expect(result.debug.endedAt! - result.debug.startedAt).toBe(20_000)
  })

  it.each([
    ['no utterances and no text', '{"result":{}}'],
    ['an empty body', ''],
  ])('succeeds with the placeholder for a job finished with %s', async (_, body) => {
    scriptedService([finished(body)])
    const result = await resumeAsrTask('req', 'log-1')
    expect(result).toMatchObject({ success: true, debug: { stage: 'done' } })
    expect(result.transcripts.map((s) => s.text)).toEqual([PLACEHOLDER])
  })

  it('keeps polling while a finished answer parses to null', async () => {
    const { queryTimes } = scriptedService([finished('null'), finished(utterances)])
    const run = resumeAsrTask('req', 'log-1')
    await vi.advanceTimersByTimeAsync(10_000)
    expect((await run).success).toBe(true)
    expect(queryTimes).toHaveLength(2)
  })

  it('rejects a new run when a query fails', async () => {
    scriptedService([{ status: 500, code: '20000000', message: 'boom' }])
    await expect(transcribeAudio(new Blob(['x']), reuse)).rejects.toThrow('Query failed: 500-boom')
  })

  it.each([
    [{ status: 500, code: '20000000', message: 'boom' }, 'Query failed: 500-boom'],
    [{ code: '45000006', message: 'bad audio' }, 'ASR failed: 45000006-bad audio'],
    [finished('<html>'), /JSON/],
  ])(
    'turns a failing query %j of a resumed run into a failure without task',
    async (answer, message) => {
      scriptedService([answer])
      const result = await resumeAsrTask('req', 'log-1')
      expect(result).toMatchObject({
        success: false,
        failedStage: 'asr',
        debug: { stage: 'asr_error' },
      })
      expect(result.debug.errorMessage).toMatch(message)
      expect(result.task).toBeUndefined()
    },
  )

  it('records a host command failure while polling as 未知错误', async () => {
    const { bridge } = scriptedService()
    bridge.invoke.mockImplementation(() => Promise.reject('request failed: connection reset'))
    const result = await resumeAsrTask('req', 'log-1')
    expect(result.debug).toMatchObject({ stage: 'asr_error', errorMessage: '未知错误' })
  })

  it('fails the submit of a new run with the host text logged and 未知错误 recorded', async () => {
    const { bridge } = scriptedService()
    bridge.invoke.mockImplementation(() => Promise.reject('request failed: connection refused'))
    const consoleError = vi.spyOn(console, 'error').mockImplementation(() => undefined)
    const stages: string[] = []
    const onTaskCreated = vi.fn()
    const result = await transcribeAudio(new Blob(['x']), {
      ...reuse,
      onStageChange: (s) => stages.push(s),
      onTaskCreated,
    })
    expect(result).toMatchObject({ success: false, failedStage: 'asr' })
    expect(result.debug).toMatchObject({ stage: 'asr_error', errorMessage: '未知错误' })
    expect(result.task).toBeUndefined()
    expect(stages).toEqual(['transcribing'])
    expect(onTaskCreated).not.toHaveBeenCalled()
    expect(consoleError).toHaveBeenCalledWith(
      'ASR transcribe failed:',
      'request failed: connection refused',
    )
  })

  it('fails a refused submit without task', async () => {
    const { bridge } = scriptedService()
    bridge.invoke.mockResolvedValue({
      status: 200,
      headers: { 'x-api-status-code': '45000001', 'x-api-message': 'invalid audio url' },
      body: '{}',
    })
    vi.spyOn(console, 'error').mockImplementation(() => undefined)
    const result = await transcribeAudio(new Blob(['x']), reuse)
    expect(result).toMatchObject({ success: false, failedStage: 'asr' })
    expect(result.debug).toMatchObject({
      stage: 'asr_error',
      errorMessage: 'Submit failed: 45000001-invalid audio url',
    })
    expect(result.task).toBeUndefined()
  })

  it('fails in the upload stage when the storage settings are incomplete', async () => {
    const { bridge } = scriptedService()
    vi.spyOn(console, 'error').mockImplementation(() => undefined)
    const stages: string[] = []
    const result = await transcribeAudio(new Blob(['x']), { onStageChange: (s) => stages.push(s) })
    expect(stages).toEqual(['uploading'])
    expect(result).toMatchObject({ success: false, failedStage: 'upload' })
    expect(result.debug).toMatchObject({
      stage: 'upload_error',
      errorMessage: 'TOS upload unavailable',
    })
    expect(result.task).toBeUndefined()
    expect(bridge.invoke).not.toHaveBeenCalled()
  })

  it('records a resumed run in its field order', async () => {
    scriptedService([{ code: '20000002', message: 'processing' }])
    const run = resumeAsrTask('req', 'log-7', refreshQueryPollOptions)
    await vi.advanceTimersByTimeAsync(10_000)
    expect(Object.keys((await run).debug)).toEqual([
      'startedAt',
      'stage',
      'logId',
      'queryStatusCode',
      'queryMessage',
      'endedAt',
      'errorMessage',
    ])
  })

  it('lets pollAsrTask reject with the query error', async () => {
    scriptedService([{ code: '45000404', message: 'task not found' }])
    await expect(pollAsrTask('req', '', { startedAt: 0, stage: 'transcribing' })).rejects.toThrow(
      'ASR failed: 45000404-task not found',
    )
  })
})

describe('a new run against the store and speech fakes', () => {
  let tls: TestTls
  let store: TosFake
  let service: AsrFake

  beforeAll(async () => {
    tls = createTestTls(['*.tos.orvanta.test'])
    store = new TosFake({
      key: tls.key,
      cert: tls.cert,
      endpointHost: 'tos.orvanta.test',
      accessKeyId: 'AKLTtest',
      secretKey: 'c2VjcmV0',
    })
    service = new AsrFake({
      appKey: 'app-key',
      accessKey: 'access-key',
      fetchAudio: loopbackFetch(tls.ca),
    })
    await Promise.all([store.start(), service.start()])
  })
  afterAll(() => Promise.all([store.stop(), service.stop()]))
  afterEach(() => {
    vi.useRealTimers()
    vi.unstubAllGlobals()
  })

  // Real sockets with a fake clock: the clock moves on only while the poll pauses.
  async function settle<T>(run: Promise<T>): Promise<T> {
    let done = false
    void run.finally(() => (done = true)).catch(() => undefined)
    while (!done) {
      await new Promise((resolve) => setImmediate(resolve))
      if (vi.getTimerCount() > 0) await vi.advanceTimersToNextTimerAsync()
    }
    return run
  }

  it('uploads, submits, lets the service fetch the audio and polls it into segments', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] })
    vi.stubGlobal('fetch', loopbackFetch(tls.ca))
    vi.stubGlobal('__ORVANTA_HOST__', asrRelayBridge(service.origin))
    configure({
      tosBucket: 'lectures',
      tosEndpoint: `https://${store.endpoint}`,
      tosAccessKey: 'AKLTtest',
      tosSecretKey: 'c2VjcmV0',
    })
    const mp3 = new Uint8Array([0x49, 0x44, 0x33, 4, 0, 0, 0, 0, 0, 0, 0xff, 0xf3])
    const stages: string[] = []
    const tasks: { requestId: string; logId: string }[] = []
    const result = await settle(
      transcribeAudio(new Blob([mp3], { type: 'audio/mpeg' }), {
        onStageChange: (s) => stages.push(s),
        onTaskCreated: (t) => tasks.push(t),
      }),
    )

    expect(service.rejections).toEqual([])
    expect(stages).toEqual(['uploading', 'transcribing'])
    const job = service.jobs.get(tasks[0]!.requestId)!
    expect(job.audioUrl).toBe(result.debug.tosGetUrl)
    expect(new Uint8Array(job.audio!)).toEqual(mp3)
    expect(service.queries).toBe(3)
    expect(result).toMatchObject({ success: true, task: { logId: job.logId } })
    expect(result.transcripts.map((s) => [s.startTime, s.endTime])).toEqual([
      [0, 2.35],
      [2.35, 5.12],
    ])
    expect(Object.keys(result.debug)).toEqual([
      'startedAt',
      'stage',
      'tosPutUrl',
      'tosGetUrl',
      'audioUrl',
      'uploadStatus',
      'logId',
      'submitStatusCode',
      'submitMessage',
      'queryStatusCode',
      'queryMessage',
      'endedAt',
    ])
    expect(result.debug).toMatchObject({ stage: 'done', uploadStatus: 200 })
  })
})
