// The streamed answer's writes, against the real topic store, with frames the test draws itself.
import { beforeEach, describe, expect, it } from 'vitest'
import { installMemoryStorage } from '../testing/testStorage'
import { makeTopic } from '../testing/testTopic'
import type { QAMessage } from '../store/types'

installMemoryStorage()
const { useTopicStore } = await import('../store/topicStore')
const { addQuestion, createAnswerStream } = await import('./chatSend')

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

function startAnswer() {
  const topic = makeTopic({ id: 't' })
  useTopicStore.setState({ topics: [topic], activeTopicId: 't' })
  const target = addQuestion('t', '问', undefined)!
  const writes: Written[] = []
  let last: QAMessage | undefined
  useTopicStore.subscribe((state) => {
    const answer = state.topics[0]?.qaSessions
      .find((session) => session.id === target.sessionId)
      ?.messages.find((message) => message.id === target.answerId)
    if (answer && answer !== last) {
      writes.push({ content: answer.content, thinking: answer.thinking, status: answer.status })
    }
    last = answer
  })
  const frame = frames()
  return { stream: createAnswerStream(target, frame.schedule), frame, writes }
}

beforeEach(() => useTopicStore.setState({ topics: [], activeTopicId: null }))

describe('createAnswerStream', () => {
  it('writes the pieces of one frame once, with all of them, and asks for one frame only', () => {
    const { stream, frame, writes } = startAnswer()
    stream.thinking('先')
    stream.delta('<think>想')
    stream.delta('</think>答')
    stream.delta('案')
    expect(frame.waiting).toBe(1)
    expect(writes).toEqual([])
    frame.draw()
    stream.delta('。')
    frame.draw()
    expect(writes).toEqual([
      { content: '答案', thinking: '先\n想', status: 'streaming' },
      { content: '答案。', thinking: '先\n想', status: 'streaming' },
    ])
  })

  it.each([
    ['done', '', '模型未返回有效内容', { content: '半句', status: 'done' }],
    ['done', '整句话', '模型未返回有效内容', { content: '整句话', status: 'done' }],
    ['error', '', '抱歉，这次回答失败：断了', { content: '半句', status: 'error' }],
  ] as const)(
    'ends as %s at once (full text %j), and no frame writes after it',
    (status, fullText, replacement, expected) => {
      const { stream, frame, writes } = startAnswer()
      stream.delta('半句')
      stream.end(status, replacement, fullText)
      expect(frame.waiting).toBe(0)
      stream.delta('迟到')
      frame.draw()
      expect(writes).toEqual([{ ...expected, thinking: '' }])
    },
  )

  it('ends an answer without text with the replacement', () => {
    const { stream, writes } = startAnswer()
    stream.end('error', '抱歉，这次回答失败：断了')
    expect(writes).toEqual([{ content: '抱歉，这次回答失败：断了', thinking: '', status: 'error' }])
  })

  it('writes what it holds when the page goes away, leaving the answer streaming', () => {
    const { stream, frame, writes } = startAnswer()
    stream.delta('写到一半')
    window.dispatchEvent(new Event('pagehide'))
    expect(writes).toEqual([{ content: '写到一半', thinking: '', status: 'streaming' }])
    expect(frame.waiting).toBe(0)
    // Once written, a later page hide has nothing new to write.
    window.dispatchEvent(new Event('pagehide'))
    expect(writes).toHaveLength(1)
  })
})
