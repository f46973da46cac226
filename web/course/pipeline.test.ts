// @vitest-environment node
import '../testing/testEnv'
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { chatCompletionAnswer, startLlmFake, type LlmFake } from '../../tests/fakes/llmFake'
import { createLlmRelayHost } from '../../tests/fakes/llmRelay'
import { createDefaultSettings, useModelSettingsStore } from '../store/settings'
import type { GenerationProgress } from '../store/types'
import { buildDegradedOutline, generateMindmap, generateOutline } from './pipeline'
import { defaultOutlinePrompt } from './prompts'
import { makeSegments } from '../testing/testTopic'

const bridge = vi.hoisted(() => ({
  inside: false,
  invoke: undefined as
    ((name: string, args?: Record<string, unknown>) => Promise<unknown>) | undefined,
}))
vi.mock('../host/bridge', () => ({
  isInsideHost: () => bridge.inside,
  invoke: (name: string, args?: Record<string, unknown>) => bridge.invoke!(name, args),
  listen: () => Promise.reject('not used'),
}))

let fake: LlmFake
beforeAll(async () => {
  fake = await startLlmFake()
  const relay = createLlmRelayHost(() => ({ chat: fake.origin, responses: fake.origin }))
  bridge.invoke = relay.invoke
})
afterAll(() => fake.close())
beforeEach(() => {
  fake.reset()
  bridge.inside = false
  useModelSettingsStore.getState().replaceSettings(createDefaultSettings())
  useModelSettingsStore
    .getState()
    .updateSettings({ llmApiUrl: `${fake.origin}/v1/chat/completions` })
})

/** Six segments of about 3,990 characters each: five chunks, each opening with the previous line. */
function fiveChunkTranscript() {
  return makeSegments(
    Array.from({ length: 6 }, (_, i) => `第${i + 1}段`.padEnd(3978, '讲')),
    60,
  )
}

function progressLog() {
  const records: GenerationProgress[] = []
  return { records, onProgress: (record: GenerationProgress) => records.push(record) }
}

const kinds = () => fake.requests.map((request) => request.kind)

describe('buildDegradedOutline', () => {
  it.each([
    [
      'the first six sentences',
      ['第一句。第二句！', '第三句？ ', 'a.b', '第四句', '第五句!第六句?第七句'],
      '# 课程大纲（降级生成）\n\n1. 第一句\n2. 第二句\n3. 第三句\n4. 第四句\n5. 第五句\n6. 第六句',
    ],
    ['the first text when every piece is short', ['嗯', ' 啊 '], '# 课程大纲（降级生成）\n\n1. 嗯'],
    [
      'the first 50 characters of it',
      ['a.'.repeat(40)],
      `# 课程大纲（降级生成）\n\n1. ${'a.'.repeat(25)}`,
    ],
    ['nothing for empty texts', ['', '  '], ''],
  ])('takes %s', (_, texts, expected) => {
    expect(buildDegradedOutline(makeSegments(texts))).toBe(expected)
  })
})

describe('generateOutline', () => {
  it('makes one MAP and one REDUCE request for a short transcript, reporting progress in order', async () => {
    const { records, onProgress } = progressLog()
    const result = await generateOutline(makeSegments(['今天讲矩阵。']), { onProgress })

    expect(kinds()).toEqual(['map', 'reduce'])
    expect(fake.requests[0]?.userText).not.toContain('【前面的片段摘要参考】')
    expect(fake.requests[1]?.userText.startsWith(`${defaultOutlinePrompt}\n\n`)).toBe(true)
    expect(records).toEqual([
      { stage: 'map', current: 1, total: 1, message: '正在提取片段核心要点 (1/1)...' },
      { stage: 'reduce', message: '正在全局汇总要点并生成大纲...' },
    ])
    expect(result).toMatchObject({
      success: true,
      contextDigest: { globalSummary: '本课程共 1 段内容。' },
    })
    expect(JSON.parse(result.outline)).toHaveLength(3)
    expect(result.outline).not.toMatch(/\s"/)
    expect(result.contextDigest?.chunkDigests).toHaveLength(1)
    expect(result.contextDigest?.chunkDigests[0]?.id).toBe(result.transcriptChunks?.[0]?.id)
  })

  it('hands every earlier digest to the next MAP request', async () => {
    const result = await generateOutline(fiveChunkTranscript())
    expect(result.transcriptChunks).toHaveLength(5)
    const maps = fake.requests.filter((request) => request.kind === 'map')
    const entries = maps.map((request) => request.userText.split('\n- [').length - 1)
    expect(entries).toEqual([0, 1, 2, 3, 4])
    expect(maps[1]?.userText).toContain('【前面的片段摘要参考】')
  })

  it.each([
    ['chat completions', '/v1/chat/completions', 'fenced'],
    ['responses', '/api/v3/responses', 'trailingComma'],
  ] as const)('reads %s answers written %s', async (_, path, style) => {
    useModelSettingsStore.getState().updateSettings({ llmApiUrl: `${fake.origin}${path}` })
    fake.pipeline = { map: style, reduce: style, mindmap: style }
    const result = await generateOutline(makeSegments(['一。', '二。']))
    expect(result.success).toBe(true)
    expect(result.contextDigest?.chunkDigests[0]?.keywords).toEqual(['课程', '片段0'])
  })

  it('succeeds with the digests before a MAP failure at chunk 3 of 5', async () => {
    fake.pipeline.failMapAt = 3
    const result = await generateOutline(fiveChunkTranscript())
    expect(kinds()).toEqual(['map', 'map', 'map', 'reduce'])
    expect(result.success).toBe(true)
    expect(result.failedStage).toBeUndefined()
    expect(result.contextDigest?.chunkDigests).toHaveLength(2)
    expect(result.transcriptChunks).toHaveLength(5)
  })

  it.each([
    [
      'a status answer',
      () => fake.enqueue({ status: 500, body: 'overloaded' }),
      'LLM 请求失败（500）：overloaded',
    ],
    ['an answer without JSON', () => (fake.pipeline.map = 'prose'), '未提取到 Map JSON 结果'],
    ['a relay rejection', () => (bridge.inside = true), 'Map阶段未知错误'],
  ])(
    'ends in map_error with a degraded outline after %s at chunk 1',
    async (_, arrange, message) => {
      arrange()
      if (bridge.inside)
        useModelSettingsStore.getState().updateSettings({ llmApiUrl: '/api/llm/unknown' })
      const segments = makeSegments(['第一句话。', '第二句话。'])
      const result = await generateOutline(segments)
      expect(result).toEqual({
        success: false,
        failedStage: 'map_error',
        errorMessage: message,
        outline: '# 课程大纲（降级生成）\n\n1. 第一句话\n2. 第二句话',
        transcriptChunks: expect.any(Array),
      })
    },
  )

  it('reports the parser error when a MAP answer is broken JSON', async () => {
    fake.pipeline.map = 'broken'
    const result = await generateOutline(makeSegments(['一句。']))
    expect(result.failedStage).toBe('map_error')
    expect(result.errorMessage).toMatch(/JSON/)
  })

  it.each([
    ['broken JSON', () => (fake.pipeline.reduce = 'broken'), /JSON/],
    [
      'an empty outline',
      () =>
        fake.setHandler((r) =>
          r.kind === 'reduce' ? chatCompletionAnswer('{"outline":[]}') : undefined,
        ),
      /^LLM 未返回大纲内容$/,
    ],
  ])('ends in reduce_error with the digests kept after %s', async (_, arrange, message) => {
    arrange()
    const result = await generateOutline(makeSegments(['第一句话。']))
    expect(result).toMatchObject({
      success: false,
      failedStage: 'reduce_error',
      outline: '# 课程大纲（降级生成）\n\n1. 第一句话',
      contextDigest: { globalSummary: '', chunkDigests: [expect.any(Object)] },
    })
    expect(result.errorMessage).toMatch(message)
  })

  it('ends in outline_error without a transcript and asks nothing', async () => {
    await expect(generateOutline([])).resolves.toEqual({
      success: false,
      failedStage: 'outline_error',
      errorMessage: '缺少转写文本，无法生成',
      outline: '',
    })
    expect(fake.requests).toHaveLength(0)
  })

  it('uses a custom instruction trimmed and a blank one as the default', async () => {
    await generateOutline(makeSegments(['一。']), { prompt: '  按章节  ' })
    await generateOutline(makeSegments(['一。']), { prompt: '  ' })
    const reduces = fake.requests.filter((request) => request.kind === 'reduce')
    expect(reduces.map((request) => request.userText.split('\n')[0])).toEqual([
      '按章节',
      defaultOutlinePrompt,
    ])
  })
})

describe('generateMindmap', () => {
  const outline =
    '[{"time":"00:00:00","title":"开场","details":[]},{"time":"00:01:00","title":"矩阵","details":[]}]'

  it('builds the graph of the answer, with edges from the parent ids', async () => {
    const { records, onProgress } = progressLog()
    const result = await generateMindmap(outline, [], { onProgress })
    expect(records).toEqual([{ stage: 'mindmap', message: '正在将大纲转化为思维导图节点...' }])
    expect(result.success).toBe(true)
    expect(result.mindmap.nodes.map((node) => node.data.label)).toEqual(['课程', '开场', '矩阵'])
    expect(result.mindmap.edges.map((edge) => edge.id)).toEqual(['root->c1', 'root->c2'])
    expect(fake.requests[0]?.userText).toContain('课程大纲：\n[\n  {\n    "time": "00:00:00",')
  })

  it('falls back to the outline graph when the answer has no node', async () => {
    fake.enqueue(chatCompletionAnswer('{"mindmap":{"nodes":[]}}'))
    const result = await generateMindmap('# 大纲\n1. 一', [])
    expect(result.success).toBe(true)
    expect(result.mindmap.nodes.map((node) => node.id)).toEqual(['fallback-1', 'fallback-2'])
  })

  it.each([
    ['broken JSON', 'broken', /JSON/],
    ['prose', 'prose', /^未提取到导图 JSON 结果$/],
  ] as const)('fails with the fallback graph on %s', async (_, style, message) => {
    fake.pipeline.mindmap = style
    const result = await generateMindmap(outline, [])
    expect(result).toMatchObject({ success: false, failedStage: 'mindmap_error' })
    expect(result.errorMessage).toMatch(message)
    expect(result.mindmap.nodes).toHaveLength(1)
  })

  it('fails at once for an empty outline', async () => {
    await expect(generateMindmap('', [])).resolves.toEqual({
      success: false,
      failedStage: 'mindmap_error',
      errorMessage: '缺少大纲文本，无法生成导图',
      mindmap: { nodes: [], edges: [] },
    })
    expect(fake.requests).toHaveLength(0)
  })
})
