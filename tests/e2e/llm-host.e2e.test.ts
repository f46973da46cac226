// The page's language-model side inside the real host: the page's own stores, generation runs and
// streamed chat client, built into one script and run in the host's page beside the bundled
// application, call the model through the host's bridge and its C++ relays, which forward to the
// loopback model fake named by the host's environment.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest'
import { chunkTranscript } from '../../web/course/chunking'
import { makeTopic } from '../../web/testing/testTopic'
import type { TranscriptSegment } from '../../web/store/types'
import {
  chatStreamEvents,
  offsetInside,
  responsesStreamEvents,
  sseBody,
  startLlmFake,
  streamReply,
  type LlmFake,
  type LlmReply,
} from '../fakes/llmFake'
import { lectureTranscript } from './fixtures/lectureTranscript'
import type * as PageModules from './fixtures/llmHostPage'
import { buildPageScript } from './fixtures/pageScript'
import { HostSession } from './harness/host'
import { readLibrary } from './harness/storedLibrary'

const pageGlobal = 'orvantaLlmHost'

let fake: LlmFake
let host: HostSession

declare global {
  interface Window {
    orvantaLlmHost: typeof PageModules
  }
}

/**
 * Runs `fn` in the host's page with the page modules. Its source is sent as text, so it may use
 * only its arguments and what the page has.
 */
function inPage<A extends unknown[], R>(
  fn: (page: typeof PageModules, ...args: A) => Promise<R>,
  ...args: A
): Promise<R> {
  return host.session.run<R>(
    `(...args) => (${fn.toString()})(window[${JSON.stringify(pageGlobal)}], ...args)`,
    ...args,
  )
}

beforeAll(async () => {
  fake = await startLlmFake()
  const script = await buildPageScript('tests/e2e/fixtures/llmHostPage.ts', pageGlobal)
  host = await HostSession.start({
    env: { ORVANTA_LLM_CHAT_ORIGIN: fake.origin, ORVANTA_LLM_RESPONSES_ORIGIN: fake.origin },
  })
  await host.session.execute(script)
})

afterAll(async () => {
  await host?.stop()
  await fake?.close()
})

beforeEach(() => fake.reset())

async function configure(settings: Record<string, string>) {
  await inPage(async (page, values) => {
    page.useModelSettingsStore.getState().updateSettings(values)
  }, settings)
}

/** The longest lecture prefix that cuts into exactly `chunks` chunks. */
function lectureOfChunks(lecture: TranscriptSegment[], chunks: number): TranscriptSegment[] {
  let end = 1
  while (end < lecture.length && chunkTranscript(lecture.slice(0, end + 1)).length <= chunks) end++
  const prefix = lecture.slice(0, end)
  if (chunkTranscript(prefix).length !== chunks) throw new Error(`no prefix of ${chunks} chunks`)
  return prefix
}

/** Structures `segments` on a new topic; gives the topic, each new `outlineProgress` and the stored record. */
async function structure(segments: TranscriptSegment[]) {
  const run = await inPage(async (page, transcripts) => {
    const { useTopicStore, generateOutlineAndMindmap } = page
    const id = useTopicStore.getState().addTopic({
      title: '信号与系统',
      transcripts,
      outline: '',
      outlineStatus: 'idle',
      outlineError: null,
      audioStatus: 'done',
      mindmap: { nodes: [], edges: [] },
    })
    const progress: unknown[] = []
    let last: unknown
    const stop = useTopicStore.subscribe((state) => {
      const value = state.topics.find((topic) => topic.id === id)?.outlineProgress
      if (value !== last) progress.push(value)
      last = value
    })
    await generateOutlineAndMindmap(id, transcripts)
    stop()
    return { topic: useTopicStore.getState().topics.find((entry) => entry.id === id)!, progress }
  }, segments)
  const stored = await readLibrary<{ state: { topics: { id: string }[] } }>(host)
  return { ...run, stored: stored?.state.topics.find((entry) => entry.id === run.topic.id) }
}

function mapProgress(done: number, total: number) {
  return Array.from({ length: done }, (_, i) => ({
    stage: 'map',
    current: i + 1,
    total,
    message: `正在提取片段核心要点 (${i + 1}/${total})...`,
  }))
}

const firstRunRecord = { stage: 'map', current: 0, total: 0, message: '准备生成大纲...' }
const mindmapRecords = [
  { stage: 'mindmap', message: '准备生成导图...' },
  { stage: 'mindmap', message: '正在将大纲转化为思维导图节点...' },
  null,
]

describe('structuring runs through the host relay', () => {
  const lecture = lectureTranscript()

  it('structures a two-hour lecture onto the topic, with the progress in order', async () => {
    expect(lecture).toHaveLength(1500)
    expect(lecture.at(-1)!.endTime).toBeGreaterThan(7000)
    const chunks = chunkTranscript(lecture)
    const n = chunks.length

    const { topic, progress, stored } = await structure(lecture)

    expect(fake.requests.map((request) => request.kind)).toEqual([
      ...Array<string>(n).fill('map'),
      'reduce',
      'mindmap',
    ])
    // What reached the upstream came through the relay: its fixed path, the page's headers only.
    for (const request of fake.requests) {
      expect(request.path).toBe('/v1/chat/completions')
      expect(Object.keys(request.headers).sort()).toEqual([
        'accept',
        'content-length',
        'content-type',
        'host',
      ])
      expect(request.headers.accept).toBe('*/*')
    }
    const maps = fake.requests.filter((request) => request.kind === 'map')
    // Every chunk arrived whole, and each MAP request carries every digest before it.
    expect(maps.map((request) => request.userText.split('\n')[1])).toEqual(
      chunks.map((chunk) => chunk.text),
    )
    expect(maps.map((request) => request.userText.split('\n- [').length - 1)).toEqual(
      Array.from({ length: n }, (_, i) => i),
    )

    expect(progress).toEqual([
      firstRunRecord,
      ...mapProgress(n, n),
      { stage: 'reduce', message: '正在全局汇总要点并生成大纲...' },
      null,
      ...mindmapRecords,
    ])
    expect(topic.outlineStatus).toBe('done')
    expect(topic.outlineError).toBeNull()
    expect(topic.mindmapStatus).toBe('done')
    expect(topic.contextDigest?.chunkDigests.map((digest) => digest.startTime)).toEqual(
      chunks.map((chunk) => chunk.startTime),
    )
    expect(topic.contextDigest?.chunkDigests[0]?.summary).toMatch(/^第 \d+s 到 \d+s 的讲解：/)
    expect(topic.contextDigest?.globalSummary).toBe(`本课程共 ${n} 段内容。`)
    expect(topic.transcriptChunks?.map((chunk) => chunk.text)).toEqual(
      chunks.map((chunk) => chunk.text),
    )
    expect(JSON.parse(topic.outline)).toHaveLength(n)
    expect(topic.mindmap.nodes).toHaveLength(n + 1)
    expect(topic.mindmap.edges).toHaveLength(n)
    expect(topic.outlineProgress).toBeNull()
    // Persisted as a whole with the last write.
    expect(stored).toEqual(JSON.parse(JSON.stringify(topic)))
  })

  it('builds the outline from the first two digests when MAP fails at chunk 3 of 5', async () => {
    const segments = lectureOfChunks(lecture, 5)
    fake.pipeline.failMapAt = 3

    const { topic, progress } = await structure(segments)

    expect(fake.requests.map((request) => request.kind)).toEqual([
      'map',
      'map',
      'map',
      'reduce',
      'mindmap',
    ])
    expect(progress).toEqual([
      firstRunRecord,
      ...mapProgress(3, 5),
      { stage: 'reduce', message: '正在全局汇总要点并生成大纲...' },
      null,
      ...mindmapRecords,
    ])
    expect(topic.outlineStatus).toBe('done')
    expect(topic.outlineError).toBeNull()
    expect(topic.contextDigest?.chunkDigests).toHaveLength(2)
    expect(topic.contextDigest?.globalSummary).toBe('本课程共 2 段内容。')
    expect(topic.transcriptChunks).toHaveLength(5)
    expect(topic.mindmapStatus).toBe('done')
  })

  it.each<[string, LlmReply, string]>([
    // The relay rejects with a bare text, which carries no message of its own.
    [
      'a relay rejection',
      { status: 200, body: '{"choices":', resetAfterPieces: 0 },
      'Map阶段未知错误',
    ],
    ['an empty 503', { status: 503, body: '' }, 'LLM 服务不可用（503）：请稍后重试'],
  ])(
    'keeps a degraded outline when MAP fails at chunk 1 with %s',
    async (_name, failure, message) => {
      const segments = lectureOfChunks(lecture, 5)
      fake.pipeline.failMapAt = 1
      fake.pipeline.failure = failure

      const { topic, progress } = await structure(segments)

      expect(fake.requests.map((request) => request.kind)).toEqual(['map', 'mindmap'])
      expect(progress).toEqual([firstRunRecord, ...mapProgress(1, 5), null, ...mindmapRecords])
      expect(topic.outlineStatus).toBe('error')
      expect(topic.outlineError).toBe(message)
      expect(topic.outline).toMatch(
        /^# 课程大纲（降级生成）\n\n1\. 同学们好，今天我们开始讲信号的分类\n2\. /,
      )
      expect(topic).not.toHaveProperty('contextDigest')
      expect(topic.transcriptChunks).toHaveLength(5)
      // The mind map is still made from the degraded outline.
      expect(fake.requests[1]?.userText).toContain('# 课程大纲（降级生成）')
      expect(topic.mindmapStatus).toBe('done')
    },
  )
})

/** Byte offsets of every event end but the last, so each event is written apart. */
function eventEnds(events: string[]): number[] {
  let at = 0
  return events.slice(0, -1).map((event) => (at += Buffer.byteLength(`${event}\n\n`)))
}

describe('streamed answers through the host relay', () => {
  const topic = makeTopic({
    title: '信号与系统',
    transcripts: lectureTranscript({ segments: 40, seconds: 200 }),
    outlineStatus: 'done',
  })

  it('streams a responses answer with a split Chinese character and a reasoning delta', async () => {
    await configure({ llmApiUrl: '/api/llm/responses' })
    const events = responsesStreamEvents(['傅里叶', '变换的', '时移性质'], {
      reasoning: ['先回顾定义'],
    })
    const body = sseBody(events)
    const splits = ['顾', '叶', '的', '移'].map((character) => offsetInside(body, character))
    fake.enqueue(streamReply(events, { splitAt: splits, pieceDelayMs: 40 }))

    const seen = await inPage(async (page, topic) => {
      const chunks: { requestId: string; chunk: string }[] = []
      const unlisten = await window.__ORVANTA_HOST__!.listen('llm_stream_chunk', (event) => {
        chunks.push(event.payload as { requestId: string; chunk: string })
      })
      const record = { deltas: [] as string[], thinking: [] as string[], done: [] as string[] }
      const errors: string[] = []
      const text = await page.streamLlmChat(
        topic,
        '时移性质是什么？',
        [{ role: 'user', content: '时移性质是什么？' }],
        {
          onDelta: (delta) => record.deltas.push(delta),
          onThinkingDelta: (delta) => record.thinking.push(delta),
          onDone: (full) => record.done.push(full),
          onError: (message) => errors.push(message),
        },
        { thinkingType: 'enabled', reasoningEffort: 'high' },
      )
      unlisten()
      return { text, ...record, errors, chunks }
    }, topic)

    expect(seen).toMatchObject({
      text: '傅里叶变换的时移性质',
      deltas: ['傅里叶', '变换的', '时移性质'],
      thinking: ['先回顾定义'],
      done: ['傅里叶变换的时移性质'],
      errors: [],
    })
    // Each written piece came as one event; a split character went whole with the later piece.
    const pieces = seen.chunks.map((entry) => entry.chunk)
    expect(pieces.join('')).toBe(body)
    expect(pieces.map((piece) => piece[0])).toEqual(['e', '顾', '叶', '的', '移'])
    expect(new Set(seen.chunks.map((entry) => entry.requestId)).size).toBe(1)

    expect(fake.requests).toHaveLength(1)
    expect(fake.requests[0]).toMatchObject({ path: '/api/v3/responses', stream: true })
    expect(fake.requests[0]?.json).toMatchObject({
      thinking: { type: 'enabled' },
      reasoning: { effort: 'high' },
    })
    expect(fake.requests[0]?.headers.accept).toBe('text/event-stream')
    expect(fake.requests[0]?.userText).toContain('时移性质是什么？')
  })

  it('keeps two streams at once apart, each ending with its own answer', async () => {
    await configure({ llmApiUrl: '/api/llm/chat/completions' })
    const answers = {
      A: ['卷积', '满足', '交换律', '和结合律。'],
      B: ['采样', '频率', '要大于', '两倍最高频率。'],
    }
    fake.setHandler((request) => {
      const events = chatStreamEvents(request.userText.includes('卷积') ? answers.A : answers.B)
      return streamReply(events, { splitAt: eventEnds(events), pieceDelayMs: 30 })
    })

    const seen = await inPage(async (page, topic) => {
      const order: { requestId: string; event: string }[] = []
      // A call ends at the answer's "[DONE]"; the host's done event may come a moment later.
      let bothDone: () => void = () => undefined
      const heardBothDone = new Promise<void>((resolve) => (bothDone = resolve))
      const unlisten = await Promise.all(
        ['llm_stream_chunk', 'llm_stream_done', 'llm_stream_error'].map((event) =>
          window.__ORVANTA_HOST__!.listen(event, (e) => {
            order.push({ requestId: (e.payload as { requestId: string }).requestId, event })
            if (order.filter((entry) => entry.event === 'llm_stream_done').length === 2) bothDone()
          }),
        ),
      )
      const ask = async (question: string) => {
        const record = { deltas: [] as string[], done: [] as string[], errors: [] as string[] }
        const text = await page.streamLlmChat(topic, question, [], {
          onDelta: (delta) => record.deltas.push(delta),
          onDone: (full) => record.done.push(full),
          onError: (message) => record.errors.push(message),
        })
        return { text, ...record }
      }
      const [a, b] = await Promise.all([ask('卷积有哪些性质？'), ask('采样定理说了什么？')])
      await heardBothDone
      for (const stop of unlisten) stop()
      return { a, b, order }
    }, topic)

    for (const [key, record] of [
      ['A', seen.a],
      ['B', seen.b],
    ] as const) {
      const text = answers[key].join('')
      expect(record).toEqual({ text, deltas: answers[key], done: [text], errors: [] })
    }
    const ids = [...new Set(seen.order.map((entry) => entry.requestId))]
    expect(ids).toHaveLength(2)
    for (const id of ids) {
      const own = seen.order.filter((entry) => entry.requestId === id).map((entry) => entry.event)
      expect(own.at(-1)).toBe('llm_stream_done')
      expect(own.filter((event) => event !== 'llm_stream_chunk')).toEqual(['llm_stream_done'])
    }
    // The two streams ran at the same time: their events interleave.
    const switches = seen.order.filter(
      (entry, i) => i > 0 && entry.requestId !== seen.order[i - 1]?.requestId,
    )
    expect(switches.length).toBeGreaterThan(2)
    expect(fake.requests).toHaveLength(2)
  })
})
