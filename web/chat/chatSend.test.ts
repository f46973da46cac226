// The streamed answer's writes, against the real topic store, with frames the test draws itself.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { installMemoryStorage, quotaError } from '../testing/testStorage'
import { makeTopic } from '../testing/testTopic'
import type { QAMessage } from '../store/types'

const storage = installMemoryStorage()
const { useTopicStore } = await import('../store/topicStore')
const { addQuestion, createAnswerStream } = await import('./chatSend')
const { liveAnswerOf } = await import('./liveAnswers')

/** A frame scheduler whose frames come when the test draws them. */
function frames() {
  let queued: (() => void)[] = []
  return {
    schedule: (flush: () => void) => {
      queued.push(flush)
      return () => {
        queued = queued.filter((entry) => entry !== flush)
      }
    },
    get waiting() {
      return queued.length
    },
    draw() {
      const due = queued
      queued = []
      for (const flush of due) flush()
    },
  }
}

type Written = Pick<QAMessage, 'content' | 'thinking' | 'status'>

function startAnswer(storeInterval = 500) {
  const topic = makeTopic({ id: 't' })
  useTopicStore.setState({ topics: [topic], activeTopicId: 't' })
  const target = addQuestion('t', '问', undefined)!
  const writes: Written[] = []
  const answerIn = (state: ReturnType<typeof useTopicStore.getState>) =>
    state.topics[0]?.qaSessions
      .find((session) => session.id === target.sessionId)
      ?.messages.find((message) => message.id === target.answerId)
  let last = answerIn(useTopicStore.getState())
  useTopicStore.subscribe((state) => {
    const answer = answerIn(state)
    if (answer && answer !== last) {
      writes.push({ content: answer.content, thinking: answer.thinking, status: answer.status })
    }
    last = answer
  })
  const frame = frames()
  const clock = { now: 0 }
  const stream = createAnswerStream(target, {
    schedule: frame.schedule,
    now: () => clock.now,
    storeInterval,
  })
  return { stream, frame, writes, clock, shown: () => liveAnswerOf(target.answerId) }
}

beforeEach(() => useTopicStore.setState({ topics: [], activeTopicId: null }))
afterEach(() => vi.useRealTimers())

describe('createAnswerStream', () => {
  it('draws the pieces of one frame once, with all of them, and asks for one frame only', () => {
    const { stream, frame, writes, shown } = startAnswer()
    stream.thinking('先')
    stream.delta('<think>想')
    stream.delta('</think>答')
    stream.delta('案')
    expect(frame.waiting).toBe(1)
    expect(shown()).toBeUndefined()
    frame.draw()
    expect(shown()).toEqual({ content: '答案', thinking: '先\n想' })
    stream.delta('。')
    frame.draw()
    expect(shown()).toEqual({ content: '答案。', thinking: '先\n想' })
    // Drawn, not stored: the store gets it when the interval has passed.
    expect(writes).toEqual([])
  })

  it('stores what it draws once the interval has passed since the last store', () => {
    const { stream, frame, writes, clock } = startAnswer()
    stream.delta('一')
    clock.now = 499
    frame.draw()
    expect(writes).toEqual([])
    stream.delta('二')
    clock.now = 500
    frame.draw()
    stream.delta('三')
    clock.now = 999
    frame.draw()
    stream.delta('四')
    clock.now = 1000
    frame.draw()
    expect(writes).toEqual([
      { content: '一二', thinking: '', status: 'streaming' },
      { content: '一二三四', thinking: '', status: 'streaming' },
    ])
  })

  it('stores what it drew last once no piece has followed for the interval', () => {
    vi.useFakeTimers()
    const { stream, frame, writes } = startAnswer()
    stream.delta('停在这里')
    frame.draw()
    vi.advanceTimersByTime(499)
    expect(writes).toEqual([])
    vi.advanceTimersByTime(1)
    expect(writes).toEqual([{ content: '停在这里', thinking: '', status: 'streaming' }])
    // Nothing new: no second write.
    vi.advanceTimersByTime(5000)
    expect(writes).toHaveLength(1)
  })

  it.each([
    ['done', '', '模型未返回有效内容', { content: '半句', status: 'done' }],
    ['done', '整句话', '模型未返回有效内容', { content: '整句话', status: 'done' }],
    ['error', '', '抱歉，这次回答失败：断了', { content: '半句', status: 'error' }],
  ] as const)(
    'ends as %s at once (full text %j), shows the stored message, and writes nothing after it',
    (status, fullText, replacement, expected) => {
      vi.useFakeTimers()
      const { stream, frame, writes, shown } = startAnswer()
      stream.delta('半')
      frame.draw()
      stream.delta('句')
      stream.end(status, replacement, fullText)
      expect(frame.waiting).toBe(0)
      expect(shown()).toBeUndefined()
      stream.delta('迟到')
      frame.draw()
      vi.advanceTimersByTime(5000)
      expect(shown()).toBeUndefined()
      expect(writes).toEqual([{ ...expected, thinking: '' }])
    },
  )

  it('ends an answer without text with the replacement', () => {
    const { stream, writes } = startAnswer()
    stream.end('error', '抱歉，这次回答失败：断了')
    expect(writes).toEqual([{ content: '抱歉，这次回答失败：断了', thinking: '', status: 'error' }])
  })

  it('stores all it holds when the page goes away, drawn or not, leaving the answer streaming', () => {
    const { stream, frame, writes } = startAnswer()
    stream.delta('写到')
    frame.draw()
    stream.delta('一半')
    window.dispatchEvent(new Event('pagehide'))
    expect(writes).toEqual([{ content: '写到一半', thinking: '', status: 'streaming' }])
    // Once stored, a later page hide has nothing new to store; a new piece has.
    window.dispatchEvent(new Event('pagehide'))
    expect(writes).toHaveLength(1)
    stream.delta('。')
    window.dispatchEvent(new Event('pagehide'))
    expect(writes.at(-1)).toEqual({ content: '写到一半。', thinking: '', status: 'streaming' })
  })

  it('keeps drawing when a store is refused, and the next store saves everything', () => {
    const { stream, frame, clock, shown } = startAnswer(0)
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    storage.failWrites(quotaError())
    stream.delta('甲')
    clock.now = 1
    frame.draw()
    storage.failWrites(null)
    expect(shown()).toEqual({ content: '甲', thinking: '' })
    expect(warn).toHaveBeenCalledWith('[QAChat] saving the streamed answer failed:', quotaError())
    warn.mockRestore()
    stream.delta('乙')
    clock.now = 2
    frame.draw()
    expect(JSON.stringify(storage.read('orvanta-topic-storage'))).toContain('"content":"甲乙"')
  })
})
