import { beforeEach, describe, expect, it } from 'vitest'
import { createDefaultSettings, useModelSettingsStore } from '../store/settings'
import type { ChunkDigest, Topic, TranscriptChunk } from '../store/types'
import { buildChatContext, buildChatSystemPrompt, buildChatUserPrompt } from './chatPrompt'
import { makeSegments, makeTopic } from '../testing/testTopic'

beforeEach(() => {
  useModelSettingsStore.getState().replaceSettings(createDefaultSettings())
})

function setTemplates(system: string | undefined, user: string | undefined) {
  useModelSettingsStore.getState().updateSettings({
    ...(system === undefined ? {} : { llmChatSystemPrompt: system }),
    ...(user === undefined ? {} : { llmChatUserPrompt: user }),
  })
}

const chunks: TranscriptChunk[] = ['开场白', '矩阵乘法', '转置', '特征值', '总结'].map(
  (text, i) => ({
    id: `c${i + 1}`,
    startTime: i * 60 + 0.5,
    endTime: (i + 1) * 60,
    text: `[${i * 60}s-${(i + 1) * 60}s] ${text}`,
    charCount: 0,
  }),
)
const digests: ChunkDigest[] = chunks.map((chunk, i) => ({
  id: chunk.id,
  startTime: chunk.startTime,
  endTime: chunk.endTime,
  summary: ['课程开场', '矩阵乘法', '转置运算', '特征值', '回顾'][i] ?? '',
  keyPoints: [],
  keywords: [],
}))

function digestTopic(overrides: Partial<Topic> = {}) {
  return makeTopic({
    outlineStatus: 'done',
    outline: '[{"title":"一"}]',
    transcripts: makeSegments(['原文']),
    transcriptChunks: chunks,
    contextDigest: { globalSummary: '全局摘要', chunkDigests: digests, outlineSourceVersion: 1 },
    ...overrides,
  })
}

describe('buildChatSystemPrompt', () => {
  it.each([
    [
      'enabled',
      '可先进行简短推理。若输出思考过程，必须放在 <think>...</think> 标签内，最终回答正文放在 think 标签外。',
    ],
    ['disabled', '禁止输出任何思考过程、推理过程或 <think> 标签内容，只输出最终回答正文。'],
  ] as const)('fills the thinking instruction for %s', (thinking, instruction) => {
    const prompt = buildChatSystemPrompt(thinking)
    expect(prompt.split('\n')[5]).toBe(instruction)
    expect(prompt).not.toContain('{{')
  })

  it.each([
    ['没有占位符', '没有占位符'],
    ['A{{thinking_instruction}}B{{thinking_instruction}}', `A${'禁止'}`],
  ])('reads the custom template %j', (template, start) => {
    setTemplates(template, undefined)
    const prompt = buildChatSystemPrompt('disabled')
    expect(prompt.startsWith(start)).toBe(true)
    expect(prompt).not.toContain('{{thinking_instruction}}')
  })
})

describe('buildChatContext', () => {
  it('gives the open-conversation texts while the outline is generating, even with a digest', () => {
    const context = buildChatContext(digestTopic({ outlineStatus: 'generating' }), '矩阵', [])
    expect(context).toMatchObject({
      summaryContext: '（大纲正在生成中，当前为开放式对话，暂无课程摘要上下文）',
      retrievedChunkContext: '（大纲正在生成中，当前为开放式对话，暂无课程片段上下文）',
      fallbackReason: 'outline generating, skipping ASR context',
    })
  })

  it('gives the ranked chunks with their neighbours in transcript order', () => {
    const context = buildChatContext(digestTopic(), '特征值', [])
    expect(context.summaryContext).toBe('全局摘要')
    expect(context.fallbackReason).toBeNull()
    // Ranked: c4 (match), then c1 and c2 (ties in order); neighbours fill in c3 and c5.
    expect(context.retrievedChunkContext).toBe(
      chunks
        .map((chunk) => `[片段 ${chunk.startTime}s - ${chunk.endTime}s]\n${chunk.text}`)
        .join('\n\n'),
    )
    expect(context.retrievedChunkContext.startsWith('[片段 0.5s - 60s]\n[0s-60s] 开场白')).toBe(
      true,
    )
  })

  it('says so when the digest has no summary and no chunk matches an id', () => {
    const context = buildChatContext(
      digestTopic({
        contextDigest: {
          globalSummary: '',
          chunkDigests: [{ ...digests[0]!, id: 'gone' }],
          outlineSourceVersion: 1,
        },
      }),
      'q',
      [],
    )
    expect(context.summaryContext).toBe('（暂无全局摘要）')
    expect(context.retrievedChunkContext).toBe('（暂无高度相关的原始片段）')
  })

  it.each([
    ['no digest', { contextDigest: null }],
    ['no chunks', { transcriptChunks: [] }],
  ])('falls back to the outline and the transcript with %s', (_, overrides) => {
    const topic = digestTopic({
      ...overrides,
      transcripts: makeSegments([' 第一句 ', '', '第二句']),
    })
    expect(buildChatContext(topic, 'q', [])).toMatchObject({
      summaryContext: '[\n  {\n    "title": "一"\n  }\n]',
      retrievedChunkContext: '第一句\n第二句',
      fallbackReason: 'contextDigest missing, using fallback truncation',
    })
  })

  it('cuts the fallback transcript to 80,000 characters and names what is missing', () => {
    const long = buildChatContext(
      makeTopic({ transcripts: makeSegments(['字'.repeat(50_000), '句'.repeat(50_000)]) }),
      'q',
      [],
    )
    expect(long.retrievedChunkContext).toHaveLength(80_000)
    expect(long.summaryContext).toBe('（暂无课程大纲）')
    expect(buildChatContext(makeTopic(), 'q', []).retrievedChunkContext).toBe('（暂无转写文本）')
  })

  it.each([
    ['no notes', null, '（暂无笔记）'],
    ['blank notes', '  \n ', '（暂无笔记）'],
    ['plain notes', ' 记一笔 ', '记一笔'],
  ])('reads %s', (_, notes, expected) => {
    expect(buildChatContext(makeTopic({ notes }), 'q', []).notesContext).toBe(expected)
  })

  it('drops inline image data before cutting the notes, keeping the rest of the markup', () => {
    const image = `data:image/jpeg;base64,${'A'.repeat(60_000)}`
    const notes =
      `<p>第一条</p><div data-type="snapshotCard" data-seconds="83" data-image-src="${image}" class="note-snapshot-card">` +
      `<img src="${image}" class="note-snapshot-image" alt="视频截图"></div>` +
      `<p>第二条</p><img src='https://example.org/a.png'>`
    expect(buildChatContext(makeTopic({ notes }), 'q', []).notesContext).toBe(
      '<p>第一条</p><div data-type="snapshotCard" data-seconds="83" data-image-src="" class="note-snapshot-card">' +
        '<img src="" class="note-snapshot-image" alt="视频截图"></div>' +
        "<p>第二条</p><img src='https://example.org/a.png'>",
    )
  })

  it('cuts long notes to their first 10,000 characters', () => {
    const notes = `<p>${'记'.repeat(12_000)}</p>`
    expect(buildChatContext(makeTopic({ notes }), 'q', []).notesContext).toBe(
      notes.slice(0, 10_000),
    )
  })

  it('writes the last 16 history entries as lines', () => {
    const history = Array.from({ length: 20 }, (_, i) => ({
      role: i % 2 ? 'ai' : 'user',
      content: ` 第${i + 1}条 `,
    }))
    const lines = buildChatContext(makeTopic(), 'q', history).historyContext.split('\n')
    expect(lines).toHaveLength(16)
    expect(lines[0]).toBe('用户：第5条')
    expect(lines[15]).toBe('AI：第20条')
    expect(buildChatContext(makeTopic(), 'q', []).historyContext).toBe('（暂无历史问答）')
  })

  it('keeps the most recent 10,000 characters of a long history', () => {
    const history = [
      { role: 'user', content: '旧'.repeat(9_000) },
      { role: 'ai', content: '答'.repeat(3_000) },
      { role: 'user', content: '最新的问题' },
    ]
    const text = buildChatContext(makeTopic(), 'q', history).historyContext
    expect(text).toHaveLength(10_000)
    expect(text.endsWith('\n用户：最新的问题')).toBe(true)
    expect(text).toContain(`AI：${'答'.repeat(3_000)}`)
  })
})

describe('buildChatUserPrompt', () => {
  it('fills the default template', () => {
    const topic = digestTopic({ notes: '<p>笔记</p>' })
    const history = [{ role: 'user', content: '  转置是什么？ ' }]
    expect(buildChatUserPrompt(topic, '  转置是什么？ ', history, 'disabled')).toBe(
      [
        '【课程全局摘要】',
        '全局摘要',
        '',
        '【相关课程片段】',
        buildChatContext(topic, '转置是什么？', history).retrievedChunkContext,
        '',
        '【最近问答】',
        '用户：转置是什么？',
        '',
        '【相关笔记】',
        '<p>笔记</p>',
        '',
        '【深度思考】关闭',
        '',
        '【当前问题】转置是什么？',
      ].join('\n'),
    )
  })

  it.each([['$&'], ["$1 and $$ and $` and $'"], ['C:\\path\\n {{not_a_placeholder}} {x}']])(
    'inserts a value holding %j unchanged',
    (value) => {
      setTemplates(undefined, '[{{notes}}] [{{question}}] [{{title}}]')
      const topic = makeTopic({ notes: value, title: value })
      expect(buildChatUserPrompt(topic, value, [], 'enabled')).toBe(
        `[${value}] [${value}] [${value}]`,
      )
    },
  )

  it.each([
    ['a template without placeholders', '请直接回答', '请直接回答'],
    [
      'the title and the alias names',
      '{{title}}|{{outline}}|{{transcripts}}',
      '线性代数 第一讲|（暂无课程大纲）|（暂无转写文本）',
    ],
    [
      'placeholders written otherwise',
      '{{ question }}{{Question}}{question}',
      '{{ question }}{{Question}}{question}',
    ],
    ['the thinking status', '{{thinking_status}}{{thinking_status}}', '开启开启'],
  ])('fills %s', (_, template, expected) => {
    setTemplates(undefined, template)
    expect(buildChatUserPrompt(makeTopic(), 'q', [], 'enabled')).toBe(expected)
  })

  it('fills a later placeholder that an earlier value brought in', () => {
    setTemplates(undefined, '{{title}}')
    expect(
      buildChatUserPrompt(makeTopic({ title: '关于{{question}}' }), ' 问 ', [], 'disabled'),
    ).toBe('关于问')
  })
})
