import 'fake-indexeddb/auto'
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { startLlmFake, type LlmFake } from '../../tests/fakes/llmFake'
import { saveVideo } from '../store/mediaStore'
import { createDefaultSettings, useModelSettingsStore } from '../store/settings'
import { useTopicStore } from '../store/topicStore'
import type { AsrDebug, Topic } from '../store/types'
import type { AsrResult } from '../transcription/asrTypes'
import { applyAsrResult } from './asrResult'
import {
  enhanceOutline,
  generateOutlineAndMindmap,
  isTopicBusy,
  regenerateMindmap,
  regenerateOutline,
} from './orchestration'
import { defaultOutlinePrompt } from './prompts'
import { installFakeMedia } from '../testing/testVideo'
import { makeSegments, makeTopic } from '../testing/testTopic'

let fake: LlmFake
beforeAll(async () => {
  fake = await startLlmFake()
})
afterAll(() => fake.close())
beforeEach(() => {
  fake.reset()
  useModelSettingsStore.getState().replaceSettings(createDefaultSettings())
  useModelSettingsStore
    .getState()
    .updateSettings({ llmApiUrl: `${fake.origin}/v1/chat/completions` })
  useTopicStore.setState({ topics: [], activeTopicId: null })
})
afterEach(() => {
  vi.restoreAllMocks()
})

function addTopic(overrides: Partial<Topic> = {}): string {
  return useTopicStore.getState().addTopic(makeTopic(overrides))
}

function topic(id: string): Topic {
  const found = useTopicStore.getState().topics.find((entry) => entry.id === id)
  if (!found) throw new Error(`no topic ${id}`)
  return found
}

/** Every value `field` takes on the topic, in order. */
function watch<K extends keyof Topic>(id: string, field: K) {
  const values: Topic[K][] = []
  let last: unknown = Symbol('start')
  const stop = useTopicStore.subscribe((state) => {
    const value = state.topics.find((entry) => entry.id === id)?.[field]
    if (value !== last) values.push(value as Topic[K])
    last = value
  })
  return { values, stop }
}

function fiveChunkTranscript() {
  return makeSegments(
    Array.from({ length: 6 }, (_, i) => `第${i + 1}段`.padEnd(3978, '讲')),
    60,
  )
}

const debug: AsrDebug = { startedAt: 1, stage: 'done', endedAt: 2 }
const placeholder = makeSegments(['（转写失败）'])

describe('isTopicBusy', () => {
  it.each([
    [undefined, false],
    [{}, false],
    [{ audioStatus: 'extracting' }, true],
    [{ audioStatus: 'uploading' }, true],
    [{ audioStatus: 'transcribing' }, true],
    [{ audioStatus: 'upload_error' }, false],
    [{ outlineStatus: 'generating' }, true],
    [{ mindmapStatus: 'generating' }, true],
    [{ enhanceStatus: 'generating' }, true],
    [{ outlineStatus: 'error', mindmapStatus: 'done', enhanceStatus: 'idle' }, false],
  ] as const)('gives %j → %s', (overrides, busy) => {
    expect(isTopicBusy(overrides && makeTopic(overrides as Partial<Topic>))).toBe(busy)
  })
})

describe('generateOutlineAndMindmap', () => {
  it('writes the progress in order and leaves outline, digests, summary and mind map', async () => {
    const id = addTopic()
    const progress = watch(id, 'outlineProgress')

    await generateOutlineAndMindmap(id, makeSegments(['矩阵是数表。', '乘法要求维数匹配。']))
    progress.stop()

    expect(progress.values).toEqual([
      { stage: 'map', current: 0, total: 0, message: '准备生成大纲...' },
      { stage: 'map', current: 1, total: 1, message: '正在提取片段核心要点 (1/1)...' },
      { stage: 'reduce', message: '正在全局汇总要点并生成大纲...' },
      null,
      { stage: 'mindmap', message: '准备生成导图...' },
      { stage: 'mindmap', message: '正在将大纲转化为思维导图节点...' },
      null,
    ])
    const done = topic(id)
    expect(done).toMatchObject({
      outlineStatus: 'done',
      outlineError: null,
      mindmapStatus: 'done',
      mindmapError: null,
      contextDigest: { globalSummary: '本课程共 1 段内容。', chunkDigests: [expect.any(Object)] },
      transcriptChunks: [expect.any(Object)],
    })
    expect(JSON.parse(done.outline)).toHaveLength(3)
    expect(done.mindmap.nodes.length).toBe(4)
    expect(fake.requests.map((request) => request.kind)).toEqual(['map', 'reduce', 'mindmap'])
  })

  it('reports every MAP chunk of a five-chunk transcript', async () => {
    const id = addTopic()
    const progress = watch(id, 'outlineProgress')
    await generateOutlineAndMindmap(id, fiveChunkTranscript())
    progress.stop()
    const maps = progress.values
      .filter((record) => record?.stage === 'map')
      .map((record) => record?.current)
    expect(maps).toEqual([0, 1, 2, 3, 4, 5])
  })

  it('stores the degraded outline after a MAP failure at chunk 1 and still runs the mind map on it', async () => {
    const id = addTopic({
      contextDigest: { globalSummary: '旧', chunkDigests: [], outlineSourceVersion: 1 },
      transcriptChunks: [],
    })
    fake.pipeline.failMapAt = 1
    await generateOutlineAndMindmap(id, makeSegments(['第一句话。']))

    const after = topic(id)
    expect(after).toMatchObject({
      outlineStatus: 'error',
      outlineError:
        'LLM 请求失败（500）：{"error":{"message":"internal error","type":"server_error","code":"server_error"}}',
      outline: '# 课程大纲（降级生成）\n\n1. 第一句话',
      mindmapStatus: 'done',
    })
    expect(after).not.toHaveProperty('contextDigest')
    expect(after.transcriptChunks).toHaveLength(1)
    expect(fake.requests.at(-1)?.userText).toContain('# 课程大纲（降级生成）')
  })

  it('keeps the digests before a MAP failure at chunk 3 of 5', async () => {
    const id = addTopic()
    fake.pipeline.failMapAt = 3
    await generateOutlineAndMindmap(id, fiveChunkTranscript())
    expect(topic(id).outlineStatus).toBe('done')
    expect(topic(id).contextDigest?.chunkDigests).toHaveLength(2)
    expect(topic(id).transcriptChunks).toHaveLength(5)
  })

  it('clears the digests and chunks and fails both runs without a transcript', async () => {
    const id = addTopic({
      contextDigest: { globalSummary: '旧', chunkDigests: [], outlineSourceVersion: 1 },
      transcriptChunks: [],
    })
    await generateOutlineAndMindmap(id, [])
    const after = topic(id)
    expect(after).toMatchObject({
      outline: '',
      outlineStatus: 'error',
      outlineError: '缺少转写文本，无法生成',
      mindmapStatus: 'error',
      mindmapError: '未生成大纲，无法生成导图',
      outlineProgress: null,
    })
    expect(after).not.toHaveProperty('contextDigest')
    expect(after).not.toHaveProperty('transcriptChunks')
    expect(fake.requests).toHaveLength(0)
  })

  it('changes nothing and does not fail when the topic is deleted while it runs', async () => {
    const id = addTopic()
    const run = generateOutlineAndMindmap(id, makeSegments(['一。']))
    useTopicStore.getState().deleteTopic(id)
    await expect(run).resolves.toBeUndefined()
    expect(useTopicStore.getState().topics).toEqual([])
  })
})

describe('regenerateOutline and regenerateMindmap', () => {
  async function generatedTopic() {
    const transcripts = makeSegments(['一句。', '两句。'])
    const id = addTopic({ transcripts })
    await generateOutlineAndMindmap(id, transcripts)
    fake.requests.length = 0
    return id
  }

  it('remembers the instruction, runs with it and keeps the first run digests and mind map', async () => {
    const id = await generatedTopic()
    const { contextDigest, transcriptChunks, mindmap } = topic(id)

    await regenerateOutline(id, '只要三章')
    expect(topic(id).outlinePrompt).toBe('只要三章')
    await regenerateOutline(id, '')
    expect(topic(id).outlinePrompt).toBe('')
    await regenerateOutline(id)

    const instructions = fake.requests
      .filter((request) => request.kind === 'reduce')
      .map((request) => request.userText.split('\n')[0])
    expect(instructions).toEqual(['只要三章', defaultOutlinePrompt, defaultOutlinePrompt])
    expect(fake.requests.some((request) => request.kind === 'mindmap')).toBe(false)
    expect(topic(id)).toMatchObject({
      contextDigest,
      transcriptChunks,
      mindmap,
      outlineStatus: 'done',
    })
  })

  it('uses the remembered mind-map instruction when none is given', async () => {
    const id = await generatedTopic()
    const progress = watch(id, 'outlineProgress')
    await regenerateMindmap(id, '  按层级  ')
    await regenerateMindmap(id)
    progress.stop()
    const instructions = fake.requests.map((request) => request.userText.split('\n')[0])
    expect(instructions).toEqual(['按层级', '按层级'])
    expect(topic(id)).toMatchObject({ mindmapPrompt: '  按层级  ', mindmapStatus: 'done' })
    expect(progress.values[0]).toEqual({ stage: 'mindmap', message: '准备重生成导图...' })
  })

  it('writes the mind-map failure and the fallback graph', async () => {
    const id = await generatedTopic()
    fake.pipeline.mindmap = 'prose'
    await regenerateMindmap(id, '')
    expect(topic(id)).toMatchObject({
      mindmapStatus: 'error',
      mindmapError: '未提取到导图 JSON 结果',
    })
    expect(topic(id).mindmap.nodes.map((node) => node.id)).toEqual(['fallback-1'])
  })

  it.each<[string, (id: string) => Promise<void>]>([
    ['regenerateOutline without a transcript', (id) => regenerateOutline(id, 'x')],
    ['regenerateMindmap without an outline', (id) => regenerateMindmap(id, 'x')],
    ['an unknown topic', () => regenerateOutline('nobody', 'x')],
  ])('does nothing for %s', async (_, run) => {
    const id = addTopic()
    const before = JSON.stringify(topic(id))
    await run(id)
    expect(JSON.stringify(topic(id))).toBe(before)
    expect(fake.requests).toHaveLength(0)
  })
})

describe('enhanceOutline', () => {
  const outline = JSON.stringify([
    { time: '00:00:05', title: '开场', details: [{ content: '目标', subDetails: ['一', '二'] }] },
    { time: '00:00:05', title: '同一时刻', details: [] },
  ])

  beforeAll(async () => {
    await saveVideo('video:topic-1', new Blob(['video'], { type: 'video/mp4' }))
  })

  it('attaches the frames to the tree in memory and reports each frame', async () => {
    installFakeMedia({})
    const id = addTopic({ outline, videoFileId: 'video:topic-1', enhanceError: '上次失败' })
    const progress = watch(id, 'enhanceProgress')
    const errors = watch(id, 'enhanceError')

    await enhanceOutline(id)
    progress.stop()
    errors.stop()

    expect(errors.values[0]).toBeNull()
    expect(progress.values).toEqual([
      { stage: 'extract', current: 0, total: 0, message: '准备扫描视频关键帧...' },
      { stage: 'extract', current: 1, total: 1, message: '抽取视频画面 (1/1)...' },
      null,
    ])
    const tree = topic(id).enhancedOutline ?? []
    expect(tree.map((node) => [node.enhancedSummary, node.snapshotBase64?.slice(0, 15)])).toEqual([
      ['开场', 'data:image/jpeg'],
      ['同一时刻', 'data:image/jpeg'],
    ])
    expect(tree[0]?.children[0]?.enhancedSummary).toBe('一\n二')
    expect(topic(id).enhanceStatus).toBe('done')
  })

  it.each([
    [
      'no usable time',
      '[{"time":"0x:00","title":"a"}]',
      'video:topic-1',
      '未找到可提取的时间戳节点',
    ],
    ['no stored video', outline, 'video:gone', '未找到视频文件'],
  ])(
    'ends in an error status with %s and keeps the earlier tree',
    async (_, text, videoFileId, message) => {
      installFakeMedia({})
      const error = vi.spyOn(console, 'error').mockImplementation(() => undefined)
      const earlier = [{ id: 'old0000', title: '旧', timestamp: 0, summary: '', children: [] }]
      const id = addTopic({ outline: text, videoFileId, enhancedOutline: earlier })
      await enhanceOutline(id)
      expect(topic(id)).toMatchObject({
        enhanceStatus: 'error',
        enhanceError: message,
        enhanceProgress: null,
        enhancedOutline: earlier,
      })
      expect(error).toHaveBeenCalledWith('增强大纲失败:', new Error(message))
    },
  )

  it('fails with the no-frame text when every seek fails', async () => {
    installFakeMedia({ seek: () => 'error' })
    vi.spyOn(console, 'warn').mockImplementation(() => undefined)
    vi.spyOn(console, 'error').mockImplementation(() => undefined)
    const id = addTopic({ outline, videoFileId: 'video:topic-1' })
    await enhanceOutline(id)
    expect(topic(id)).toMatchObject({
      enhanceStatus: 'error',
      enhanceError: '未找到可提取的时间戳节点',
    })
  })

  it('does nothing without an outline or a video', async () => {
    const withoutVideo = addTopic({ outline })
    const withoutOutline = addTopic({ videoFileId: 'video:topic-1' })
    await enhanceOutline(withoutVideo)
    await enhanceOutline(withoutOutline)
    expect([topic(withoutVideo).enhanceStatus, topic(withoutOutline).enhanceStatus]).toEqual([
      'idle',
      'idle',
    ])
  })
})

describe('applyAsrResult', () => {
  const segments = makeSegments(['新的转写。'])
  const task = { requestId: 'req-1', logId: 'log-1' }

  it('keeps the old transcript and the outline after a failed run', async () => {
    const old = makeSegments(['旧的转写。'])
    const id = addTopic({
      transcripts: old,
      outline: 'x',
      outlineStatus: 'done',
      outlineError: null,
    })
    await applyAsrResult(id, {
      transcripts: placeholder,
      success: false,
      failedStage: 'upload',
      debug,
    })
    expect(topic(id)).toMatchObject({
      transcripts: old,
      audioStatus: 'upload_error',
      asrDebug: debug,
      outlineStatus: 'done',
      outlineError: null,
    })
  })

  it('replaces the transcript after a success and starts nothing when the outline is done', async () => {
    const id = addTopic({
      transcripts: makeSegments(['旧']),
      outline: '[1]',
      outlineStatus: 'done',
    })
    await applyAsrResult(id, { transcripts: segments, success: true, task, debug })
    expect(topic(id)).toMatchObject({ transcripts: segments, audioStatus: 'done', outline: '[1]' })
    expect(fake.requests).toHaveLength(0)
  })

  it.each([
    ['no outline', { outline: '', outlineStatus: 'idle' }],
    ['a failed outline', { outline: '# 旧', outlineStatus: 'error' }],
  ] as const)(
    'runs the first generation after a success on a topic with %s',
    async (_, overrides) => {
      const id = addTopic(overrides)
      await applyAsrResult(id, { transcripts: segments, success: true, task, debug })
      expect(fake.requests.map((request) => request.kind)).toEqual(['map', 'reduce', 'mindmap'])
      expect(topic(id)).toMatchObject({
        outlineStatus: 'done',
        mindmapStatus: 'done',
        transcripts: segments,
      })
    },
  )

  it.each<[string, AsrResult, Partial<Topic>]>([
    [
      'an asr failure with a request id',
      { transcripts: placeholder, success: false, failedStage: 'asr', task, debug },
      { asrTaskRequestId: 'req-1', asrTaskLogId: 'log-1', audioStatus: 'error' },
    ],
    [
      'an asr failure without a task',
      { transcripts: placeholder, success: false, failedStage: 'asr', debug },
      {},
    ],
    [
      'an upload failure with a task',
      { transcripts: placeholder, success: false, failedStage: 'upload', task, debug },
      { audioStatus: 'upload_error' },
    ],
  ])('keeps the task ids only after %s', async (_, result, expected) => {
    const id = addTopic({ asrTaskRequestId: 'old', asrTaskLogId: 'old' })
    await applyAsrResult(id, result)
    const after = topic(id)
    expect(after.asrTaskRequestId).toBe(expected.asrTaskRequestId)
    expect(after.asrTaskLogId).toBe(expected.asrTaskLogId)
    if (expected.audioStatus) expect(after.audioStatus).toBe(expected.audioStatus)
    expect(after).toMatchObject({
      transcripts: placeholder,
      outlineStatus: 'error',
      outlineError: '转写未成功，无法生成大纲与导图',
    })
  })

  it('clears the task ids after a success too', async () => {
    const id = addTopic({
      asrTaskRequestId: 'old',
      asrTaskLogId: 'old',
      outline: 'x',
      outlineStatus: 'done',
    })
    await applyAsrResult(id, { transcripts: segments, success: true, task, debug })
    expect(topic(id)).not.toHaveProperty('asrTaskRequestId')
    expect(topic(id)).not.toHaveProperty('asrTaskLogId')
  })

  it('fails the outline after a success without segments', async () => {
    const id = addTopic()
    await applyAsrResult(id, { transcripts: [], success: true, task, debug })
    expect(topic(id)).toMatchObject({
      outlineStatus: 'error',
      outlineError: '转写未成功，无法生成大纲与导图',
    })
  })
})
