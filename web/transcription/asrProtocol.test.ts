import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { AsrFake, QUERY_PATH, SUBMIT_PATH } from '../../tests/fakes/asrFake'
import { asrRelayBridge } from '../../tests/fakes/asrRelay'
import { createDefaultSettings, useModelSettingsStore, type ModelSettings } from '../store/settings'
import type { AsrDebug } from '../store/types'
import {
  asrFailurePlaceholder,
  buildQueryHeaders,
  buildSubmitBody,
  buildSubmitHeaders,
  parseAsrResult,
  queryAsrTask,
  resolveAsrAudioFormat,
  resolveAudioUrl,
  splitTimedSentences,
  submitAsrTask,
} from './asrProtocol'

function configure(settings: Partial<ModelSettings> = {}): void {
  useModelSettingsStore.getState().replaceSettings({
    ...createDefaultSettings(),
    asrAppKey: 'app-key',
    asrAccessKey: 'access-key',
    ...settings,
  })
}

const times = (segments: { startTime: number; endTime: number; text: string }[]) =>
  segments.map(({ startTime, endTime, text }) => [startTime, endTime, text])

describe('resolveAsrAudioFormat', () => {
  it.each([
    ['MP3', 'mp3'],
    ['flac', 'mp3'],
    ['OGG', 'ogg'],
    [' wav ', 'wav'],
    ['raw', 'raw'],
    ['', 'mp3'],
  ])('reads %j as %j', (setting, format) => {
    configure({ asrAudioFormat: setting })
    expect(resolveAsrAudioFormat()).toBe(format)
  })
})

describe('request building', () => {
  beforeEach(() => configure())

  it('lists the submit headers in their order', () => {
    expect(Object.entries(buildSubmitHeaders('req-1'))).toEqual([
      ['Content-Type', 'application/json'],
      ['X-Api-App-Key', 'app-key'],
      ['X-Api-Access-Key', 'access-key'],
      ['X-Api-Resource-Id', 'volc.seedasr.auc'],
      ['X-Api-Request-Id', 'req-1'],
      ['X-Api-Sequence', '-1'],
    ])
  })

  it.each([
    ['log-9', [['X-Tt-Logid', 'log-9']]],
    ['', []],
  ])('adds X-Tt-Logid to the query headers only when the log id is %j', (logId, extra) => {
    expect(Object.entries(buildQueryHeaders('req-1', logId))).toEqual([
      ['Content-Type', 'application/json'],
      ['X-Api-App-Key', 'app-key'],
      ['X-Api-Access-Key', 'access-key'],
      ['X-Api-Resource-Id', 'volc.seedasr.auc'],
      ['X-Api-Request-Id', 'req-1'],
      ...extra,
    ])
  })

  it('writes the submit body compactly with its members in order', () => {
    configure({ asrUid: 'u-1', asrLanguage: 'en-US', asrAudioFormat: 'OGG' })
    expect(buildSubmitBody('https://b.example/a b.mp3')).toBe(
      '{"user":{"uid":"u-1"},"audio":{"url":"https://b.example/a b.mp3","format":"ogg",' +
        '"language":"en-US"},"request":{"model_name":"bigmodel","show_utterances":true,' +
        '"enable_itn":true,"enable_punc":true,"enable_ddc":true,' +
        '"enable_emotion_detection":false,"enable_gender_detection":false}}',
    )
  })
})

describe('parseAsrResult', () => {
  it.each([
    {
      name: 'numeric text and numbers in milliseconds',
      payload: { result: { utterances: [{ text: ' 你好 ', start_time: '1500', end_time: 1500 }] } },
      expected: [[1.5, 3.5, '你好']],
    },
    {
      name: 'an utterance without end_time lasting 2 seconds',
      payload: { result: { utterances: [{ text: 'a', start_time: 250 }] } },
      expected: [[0.25, 2.25, 'a']],
    },
    {
      name: 'blank texts skipped and order kept',
      payload: {
        result: {
          utterances: [
            { text: 'late', start_time: 9000, end_time: 9500 },
            { text: '   ', start_time: 0, end_time: 100 },
            { start_time: 0, end_time: 100 },
            { text: 'early', start_time: 100, end_time: 1234.5 },
          ],
        },
      },
      expected: [
        [9, 9.5, 'late'],
        [0.1, 1.2345, 'early'],
      ],
    },
    {
      name: 'unreadable times falling back',
      payload: {
        result: {
          utterances: [
            { text: 'x', start_time: 'soon', end_time: null },
            { text: 'y', start_time: ' ', end_time: '' },
            { text: 'z', start_time: 3000, end_time: 1000 },
          ],
        },
      },
      expected: [
        [0, 2, 'x'],
        [0, 2, 'y'],
        [3, 5, 'z'],
      ],
    },
    {
      name: 'result text of two sentences',
      payload: { result: { text: 'First point. Second point!' } },
      expected: [
        [0, 5, 'First point.'],
        [5, 10, 'Second point!'],
      ],
    },
    {
      name: 'the top-level text when result has none',
      payload: { result: { utterances: [] }, text: '一句话。', transcript: 'ignored' },
      expected: [[0, 5, '一句话。']],
    },
    {
      name: 'the transcript as the last fallback',
      payload: { transcript: 'only this' },
      expected: [[0, 5, 'only this']],
    },
    {
      name: 'an empty result text that stops the search',
      payload: { result: { text: '' }, text: 'not reached' },
      expected: [],
    },
    { name: 'an empty object', payload: {}, expected: [] },
    { name: 'a JSON array', payload: [1, 2], expected: [] },
    { name: 'utterances that are no list', payload: { result: { utterances: 'x' } }, expected: [] },
  ])('reads $name', ({ payload, expected }) => {
    expect(times(parseAsrResult(payload))).toEqual(expected)
  })

  it('gives every segment its own id', () => {
    const segments = parseAsrResult({
      result: {
        utterances: [
          { text: 'a', start_time: 0 },
          { text: 'b', start_time: 0 },
        ],
      },
    })
    expect(segments[0]!.id).not.toBe(segments[1]!.id)
    expect(segments[0]!.id).not.toBe('')
  })
})

describe('splitTimedSentences', () => {
  it.each([
    ['One. Two? Three!', ['One.', 'Two?', 'Three!']],
    ['第一句。第二句。', ['第一句。第二句。']],
    ['第一句。 第二句！\n第三句？  ', ['第一句。', '第二句！', '第三句？']],
    ['version 1.5 is out. ok', ['version 1.5 is out.', 'ok']],
    ['no marks at all', ['no marks at all']],
    ['   ', []],
  ])('cuts %j', (text, pieces) => {
    const segments = splitTimedSentences(text)
    expect(segments.map((s) => s.text)).toEqual(pieces)
    expect(segments.map((s) => [s.startTime, s.endTime])).toEqual(
      pieces.map((_, i) => [5 * i, 5 * i + 5]),
    )
  })
})

describe('asrFailurePlaceholder', () => {
  it('makes one 0 to 5 second segment with a new id each time', () => {
    const [first] = asrFailurePlaceholder()
    const again = asrFailurePlaceholder()
    expect(again).toHaveLength(1)
    expect(first).toMatchObject({
      startTime: 0,
      endTime: 5,
      text: 'ASR 转写未成功，请检查火山参数与音频 URL 是否可公网访问后重试。',
    })
    expect(again[0]!.id).not.toBe(first!.id)
  })
})

describe('resolveAudioUrl', () => {
  beforeEach(() => configure())

  it('reuses the stored URL without reporting a stage', async () => {
    const debug: AsrDebug = { startedAt: 1, stage: 'uploading' }
    const onStageChange = vi.fn()
    const url = await resolveAudioUrl(
      new Blob(['x']),
      { skipUploadIfUrlExists: true, existingAudioUrl: 'https://b.example/a.mp3', onStageChange },
      debug,
    )
    expect(url).toBe('https://b.example/a.mp3')
    expect(debug).toEqual({ startedAt: 1, stage: 'uploading', audioUrl: 'https://b.example/a.mp3' })
    expect(onStageChange).not.toHaveBeenCalled()
  })

  it('reports uploading and fails when the storage settings are incomplete', async () => {
    const onStageChange = vi.fn()
    await expect(
      resolveAudioUrl(
        new Blob(['x']),
        { skipUploadIfUrlExists: true, onStageChange },
        {
          startedAt: 1,
          stage: 'uploading',
        },
      ),
    ).rejects.toThrow('TOS upload unavailable')
    expect(onStageChange.mock.calls).toEqual([['uploading']])
  })
})

describe.each([
  { transport: 'the host relay', insideHost: true },
  { transport: 'direct requests', insideHost: false },
])('submit and query through $transport', ({ insideHost }) => {
  let service: AsrFake

  beforeAll(async () => {
    service = new AsrFake({
      appKey: 'app-key',
      accessKey: 'access-key',
      fetchAudio: () => Promise.resolve(new Response(new Uint8Array([0xff, 0xf3, 0x44, 0xc4]))),
    })
    await service.start()
  })
  afterAll(() => service.stop())

  beforeEach(() => {
    service.reset()
    service.set({ pendingQueries: 2, sendLogId: true })
    configure({
      asrSubmitUrl: `${service.origin}${SUBMIT_PATH}`,
      asrQueryUrl: `${service.origin}${QUERY_PATH}`,
    })
    if (insideHost) vi.stubGlobal('__ORVANTA_HOST__', asrRelayBridge(service.origin))
  })
  afterEach(() => {
    vi.unstubAllGlobals()
    expect(service.rejections).toEqual([])
  })

  it('submits, sees the job unfinished twice, then reads its utterances', async () => {
    const submit = await submitAsrTask('https://b.example/a.mp3', 'req-1')
    expect(submit).toMatchObject({ statusCode: '20000000', message: 'OK' })
    expect(submit.logId).toBe(service.jobs.get('req-1')!.logId)
    expect(submit.logId).not.toBe('')

    const first = await queryAsrTask('req-1', submit.logId)
    const second = await queryAsrTask('req-1', submit.logId)
    expect([first, second]).toEqual([
      { done: false, payload: null, statusCode: '20000001', message: 'queued' },
      { done: false, payload: null, statusCode: '20000002', message: 'processing' },
    ])
    const done = await queryAsrTask('req-1', submit.logId)
    expect(done).toMatchObject({ done: true, statusCode: '20000000' })
    expect(times(parseAsrResult(done.payload))).toEqual([
      [0, 2.35, '同学们好，今天我们讲傅里叶变换。'],
      [2.35, 5.12, 'Fourier series decompose a signal.'],
    ])
  })

  it('queries without X-Tt-Logid when the submit answered none', async () => {
    service.set({ sendLogId: false, pendingQueries: 0 })
    const submit = await submitAsrTask('https://b.example/a.mp3', 'req-2')
    expect(submit.logId).toBe('')
    await expect(queryAsrTask('req-2', '')).resolves.toMatchObject({ done: true })
  })

  it.each([
    [
      { httpStatus: 200, code: '45000001', message: 'bad audio' },
      'Submit failed: 45000001-bad audio',
    ],
    [{ httpStatus: 401 }, 'Submit failed: 401-'],
    [{ httpStatus: 200, message: 'no code' }, 'Submit failed: 200-no code'],
    [{ httpStatus: 503, code: '20000000', message: 'busy' }, 'Submit failed: 20000000-busy'],
  ])('refuses the submit answer %j', async (reply, message) => {
    service.queueReply('submit', reply)
    await expect(submitAsrTask('https://b.example/a.mp3', 'req-3')).rejects.toThrow(message)
  })

  it('refuses a submit with the wrong credentials with the service code', async () => {
    configure({
      ...useModelSettingsStore.getState().settings,
      asrAccessKey: 'wrong',
    })
    await expect(submitAsrTask('https://b.example/a.mp3', 'req-4')).rejects.toThrow(
      'Submit failed: 45000010-invalid X-Api-Access-Key',
    )
    service.rejections.length = 0
  })

  it.each([
    [{ httpStatus: 500, code: '20000000', message: 'boom' }, 'Query failed: 500-boom'],
    [{ httpStatus: 200, message: 'no code' }, 'Query failed: 200-no code'],
    [{ httpStatus: 200, code: '45000006', message: 'bad file' }, 'ASR failed: 45000006-bad file'],
  ])('refuses the query answer %j', async (reply, message) => {
    service.queueReply('query', reply)
    await expect(queryAsrTask('req-5', '')).rejects.toThrow(message)
  })

  it.each([
    ['', {}],
    ['null', null],
    ['{"result":{"text":"ok"}}', { result: { text: 'ok' } }],
  ])('reads the finished body %j', async (body, payload) => {
    service.queueReply('query', { httpStatus: 200, code: '20000000', message: 'OK', body })
    await expect(queryAsrTask('req-6', '')).resolves.toEqual({
      done: true,
      payload,
      statusCode: '20000000',
      message: 'OK',
    })
  })

  it('fails a finished query whose body is not JSON with the parse error', async () => {
    service.queueReply('query', { httpStatus: 200, code: '20000000', body: '<html>' })
    await expect(queryAsrTask('req-7', '')).rejects.toThrow(SyntaxError)
  })
})

describe('the host transport', () => {
  afterEach(() => vi.unstubAllGlobals())

  it('passes a failing host command on as its plain text', async () => {
    configure()
    vi.stubGlobal('__ORVANTA_HOST__', asrRelayBridge('http://127.0.0.1:1'))
    const failure: unknown = await submitAsrTask('https://b.example/a.mp3', 'r').catch((e) => e)
    expect(typeof failure).toBe('string')
    expect(failure).toMatch(/^request failed: /)
  })

  it('sends the endpoint keyword, the headers and the body as the payload', async () => {
    configure()
    const bridge = asrRelayBridge('http://127.0.0.1:1')
    vi.stubGlobal('__ORVANTA_HOST__', bridge)
    await queryAsrTask('req-8', 'log-8').catch(() => undefined)
    expect(bridge.calls).toEqual([
      { endpoint: 'query', headers: buildQueryHeaders('req-8', 'log-8'), body: '{}' },
    ])
  })
})
