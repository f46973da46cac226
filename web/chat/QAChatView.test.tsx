// The chat view with the real streaming client in direct mode against the loopback model fake.
import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react'
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  chatStreamEvents,
  responsesStreamEvents,
  startLlmFake,
  streamReply,
  type LlmFake,
} from '../../tests/fakes/llmFake'
import { stagedReply } from '../../tests/e2e/fixtures/chatStream'
import { makeTopic } from '../testing/testTopic'
import { installMemoryStorage } from '../testing/testStorage'
import type { QAMessage, QASession, Topic } from '../store/types'
import type { LiveAnswer } from './liveAnswers'

installMemoryStorage()
const { useTopicStore } = await import('../store/topicStore')
const { formatSessionTitle } = await import('../store/qaSessions')
const { createDefaultSettings, useModelSettingsStore } = await import('../store/settings')
const { UiKitProvider } = await import('../shell/UiKitProvider')
const { QAChatView } = await import('./QAChatView')
const { liveAnswerOf, subscribeLiveAnswer } = await import('./liveAnswers')

vi.setConfig({ testTimeout: 60_000 })

let fake: LlmFake
beforeAll(async () => {
  fake = await startLlmFake()
  // The answer renderer loads lazily; load it once so the first test does not pay for it.
  await Promise.all([import('./AnswerMarkdown'), import('./CodeHighlighter')])
}, 120_000)
afterAll(() => fake.close())
beforeEach(() => {
  fake.reset()
  useModelSettingsStore.getState().replaceSettings(createDefaultSettings())
  configure('/v1/chat/completions')
})
afterEach(cleanup)

function configure(path: string, key = '') {
  useModelSettingsStore
    .getState()
    .updateSettings({ llmApiUrl: `${fake.origin}${path}`, llmApiKey: key })
}

function session(id: string, updatedAt: number, messages: QAMessage[] = []): QASession {
  return { id, title: '', messages, createdAt: updatedAt, updatedAt }
}

function message(id: string, role: QAMessage['role'], content: string): QAMessage {
  return {
    id,
    createdAt: 1,
    role,
    content,
    format: role === 'ai' ? 'markdown' : 'plain',
    status: 'done',
  }
}

function showTopic(overrides: Partial<Topic> = {}) {
  const topic = makeTopic({
    qaSessions: [session('session-1', 1_700_000_000_000)],
    activeQASessionId: 'session-1',
    ...overrides,
  })
  useTopicStore.setState({ topics: [topic], activeTopicId: topic.id })
  render(
    <UiKitProvider>
      <QAChatView />
    </UiKitProvider>,
  )
  return topic
}

const stored = () => useTopicStore.getState().topics[0]!
const activeMessages = () =>
  stored().qaSessions.find((entry) => entry.id === stored().activeQASessionId)?.messages ?? []
const answer = () => activeMessages().at(-1)!
const textarea = () => screen.getByPlaceholderText('针对当前视频提问...') as HTMLTextAreaElement
const stopButton = () => document.querySelector('.ant-sender-actions-btn-loading-button')

function ask(text: string, key: Partial<KeyboardEventInit> = {}) {
  fireEvent.change(textarea(), { target: { value: text } })
  fireEvent.keyDown(textarea(), { key: 'Enter', ...key })
}

const answerEnded = () =>
  waitFor(() => expect(['done', 'error']).toContain(answer().status), { timeout: 20_000 })

/** Every write of the last message of the active session, as {content, thinking, status}. */
function recordAnswerWrites() {
  const writes: Pick<QAMessage, 'content' | 'thinking' | 'status'>[] = []
  let last: QAMessage | undefined
  const stop = useTopicStore.subscribe(() => {
    const current = activeMessages().at(-1)
    if (current && current.role === 'ai' && current !== last && current.thinking !== undefined) {
      writes.push({ content: current.content, thinking: current.thinking, status: current.status })
    }
    last = current
  })
  return { writes, stop }
}

/** A reply that sends its first event, then holds the stream open until the test ends. */
function heldOpen() {
  const body = chatStreamEvents(['迟到的内容']).map((event) => `${event}\n\n`)
  return {
    status: 200,
    contentType: 'text/event-stream',
    body: body.join(''),
    splitAt: [body[0]!.length],
    pieceDelayMs: 60_000,
  }
}

describe('QAChatView sending', () => {
  it('streams think tags and text into the answer, drawn a frame at a time, stored whole at the end', async () => {
    showTopic()
    const pieces = ['<think>plan', ' more', '</think>The answer', ' goes on.']
    // Each piece goes out once the one before it has been drawn, the stream's end last.
    const staged = stagedReply('chat', [...pieces.map((piece) => ({ deltas: [piece] })), {}])
    fake.enqueue(staged.reply)
    const { writes, stop } = recordAnswerWrites()

    ask('  这节课讲了什么？ ')
    expect(textarea().value).toBe('')
    const answerId = answer().id
    const shown: LiveAnswer[] = []
    const unsubscribe = subscribeLiveAnswer(answerId, () => {
      const live = liveAnswerOf(answerId)
      if (live) shown.push(live)
    })
    for (let stage = 1; stage <= pieces.length; stage++) {
      await waitFor(() => expect(shown).toHaveLength(stage))
      staged.release(stage)
    }
    await answerEnded()
    stop()
    unsubscribe()

    const drawn = [
      { content: '', thinking: 'plan' },
      { content: '', thinking: 'plan more' },
      { content: 'The answer', thinking: 'plan more' },
      { content: 'The answer goes on.', thinking: 'plan more' },
    ]
    expect(shown).toEqual(drawn)
    // Stored now and then while it streams (what was drawn), and whole at the end.
    expect(writes.at(-1)).toEqual({ ...drawn[3], status: 'done' })
    for (const write of writes.slice(0, -1)) {
      expect(drawn.map((state) => ({ ...state, status: 'streaming' }))).toContainEqual(write)
    }
    expect(activeMessages().map(({ role, content, status }) => [role, content, status])).toEqual([
      ['user', '这节课讲了什么？', 'done'],
      ['ai', 'The answer goes on.', 'done'],
    ])
    expect(fake.requests).toHaveLength(1)
    expect(fake.requests[0]!.userText).toContain('用户：这节课讲了什么？')
    await screen.findByText('The answer goes on.')
    expect(stopButton()).toBeNull()
  })

  it.each([
    ['minimal', '关闭思考', { type: 'disabled' }, { effort: 'minimal' }],
    ['high', '深度分析', { type: 'enabled' }, { effort: 'high' }],
  ])(
    'level %s sends its thinking settings; a reasoning summary goes to thinking only',
    async (_level, label, thinking, reasoning) => {
      configure('/api/v3/responses')
      showTopic()
      fake.enqueue(
        streamReply(responsesStreamEvents(['答', '案'], { reasoning: ['先', '想'] }), {}),
      )
      fireEvent.click(screen.getByRole('button', { name: /关闭思考/ }))
      fireEvent.click(screen.getByRole('menuitem', { name: label }))
      expect(screen.getByRole('button', { name: new RegExp(label) })).toBeTruthy()

      ask('问')
      await answerEnded()
      expect(answer()).toMatchObject({ content: '答案', thinking: '先想', status: 'done' })
      const body = fake.requests[0]!.json as Record<string, unknown>
      expect(body.thinking).toEqual(thinking)
      expect(body.reasoning).toEqual(reasoning)
    },
  )

  it('keeps the history of the session, then the question, in order', async () => {
    showTopic({
      qaSessions: [
        session('session-1', 5, [message('q1', 'user', '第一问'), message('a1', 'ai', '第一答')]),
      ],
    })
    ask('第二问')
    await answerEnded()
    expect(fake.requests[0]!.userText).toContain('用户：第一问\nAI：第一答\n用户：第二问')
  })

  it('ends an answer stopped before any text as done with the empty-answer text', async () => {
    showTopic()
    fake.enqueue(heldOpen())
    ask('问')
    await waitFor(() => expect(fake.requests).toHaveLength(1))
    await waitFor(() => expect(stopButton()).not.toBeNull())
    fireEvent.click(stopButton()!)
    expect(stopButton()).toBeNull()
    await answerEnded()
    expect(answer()).toMatchObject({ content: '模型未返回有效内容', status: 'done' })
  })

  it('keeps a new question streaming when the call stopped just before it settles', async () => {
    showTopic()
    fake.enqueue(heldOpen(), heldOpen())
    ask('第一问')
    await waitFor(() => expect(fake.requests).toHaveLength(1))
    const firstAnswer = answer().id

    // Stop and ask again at once: the first call has not settled yet.
    act(() => {
      fireEvent.click(stopButton()!)
      ask('第二问')
    })
    await waitFor(() => {
      const first = activeMessages().find((entry) => entry.id === firstAnswer)
      expect(first?.status).toBe('done')
    })
    await waitFor(() => expect(fake.requests).toHaveLength(2))
    expect(answer().status).toBe('streaming')
    expect(stopButton()).not.toBeNull()
    expect(textarea().value).toBe('')

    fireEvent.click(stopButton()!)
    await answerEnded()
    expect(answer()).toMatchObject({ content: '模型未返回有效内容', status: 'done' })
  })

  it('shows an upstream 401 as the failed answer', async () => {
    fake.apiKey = 'secret'
    showTopic()
    ask('问')
    await answerEnded()
    expect(answer()).toMatchObject({
      content: '抱歉，这次回答失败：LLM 鉴权失败（401）：请检查模型设置中的 API Key',
      status: 'error',
    })
    await screen.findByText(/LLM 鉴权失败/)
  })

  it('sends nothing for a blank question, leaving a new session on a topic without one', async () => {
    showTopic({ qaSessions: [], qaList: [], activeQASessionId: '' })
    ask('   ')
    expect(fake.requests).toHaveLength(0)
    const made = stored().qaSessions[0]!
    expect(made.id).toBe(stored().activeQASessionId)
    expect(stored().qaSessions.flatMap((entry) => entry.messages)).toEqual([])
    expect(textarea().value).toBe('   ')
  })

  it.each([
    ['while composing', { isComposing: true }],
    ['for the Enter ending a composition (229)', { keyCode: 229 }],
    ['with Shift', { shiftKey: true }],
    ['with Ctrl', { ctrlKey: true }],
  ])('sends nothing on Enter %s', async (_case, key) => {
    showTopic()
    ask('问', key)
    expect(activeMessages()).toEqual([])
    expect(textarea().value).toBe('问')
  })
})

describe('QAChatView sessions', () => {
  it('lists a legacy chat list as one session and answers into it', async () => {
    const old = [message('q0', 'user', '旧问题'), message('a0', 'ai', '旧回答')]
    const topic = showTopic({ qaSessions: [], qaList: old, activeQASessionId: '' })
    expect(screen.getByText('旧回答')).toBeTruthy()
    fireEvent.click(screen.getByRole('button', { name: /历史对话/ }))
    expect(screen.getByRole('menuitem', { name: formatSessionTitle(topic.createdAt) })).toBeTruthy()

    ask('新问题')
    await answerEnded()
    expect(stored().qaSessions.map((entry) => entry.id)).toEqual([`legacy-${topic.id}`])
    expect(activeMessages().map((entry) => entry.content)).toEqual([
      '旧问题',
      '旧回答',
      '新问题',
      '你好，这是流式回答。',
    ])
  })

  it('lists sessions newest first, switches on a choice, closes on a press outside', async () => {
    showTopic({
      qaSessions: [
        session('old', 1_700_000_000_000, [message('m1', 'user', '旧会话')]),
        session('new', 1_700_100_000_000, [message('m2', 'user', '新会话')]),
      ],
      activeQASessionId: 'old',
    })
    const menuButton = screen.getByRole('button', { name: /历史对话/ })
    fireEvent.click(menuButton)
    const entries = within(screen.getByRole('menu')).getAllByRole('menuitem')
    expect(entries.map((entry) => entry.textContent)).toEqual([
      formatSessionTitle(1_700_100_000_000),
      formatSessionTitle(1_700_000_000_000),
    ])
    expect(entries[1]!.getAttribute('aria-current')).toBe('true')
    fireEvent.click(entries[0]!)
    expect(screen.queryByRole('menu')).toBeNull()
    expect(screen.getByText('新会话')).toBeTruthy()

    fireEvent.click(menuButton)
    fireEvent.mouseDown(document.body)
    expect(screen.queryByRole('menu')).toBeNull()
  })

  it('answers in the session it shows when the stored active id names none', async () => {
    showTopic({
      qaSessions: [
        session('first', 1_700_000_000_000, [message('m1', 'user', '旧会话')]),
        session('newest', 1_700_100_000_000, [message('m2', 'user', '新会话')]),
      ],
      activeQASessionId: 'gone',
    })
    expect(screen.getByText('新会话')).toBeTruthy()
    ask('接着问')
    await waitFor(() => expect(stored().qaSessions[1]!.messages.at(-1)?.status).toBe('done'), {
      timeout: 20_000,
    })
    expect(stored().qaSessions.map((entry) => entry.messages.map((m) => m.content))).toEqual([
      ['旧会话'],
      ['新会话', '接着问', '你好，这是流式回答。'],
    ])
    expect(stored().activeQASessionId).toBe('newest')
    expect(fake.requests[0]!.userText).toContain('用户：新会话\n用户：接着问')
    expect(screen.queryByText('旧会话')).toBeNull()
  })

  it('never keeps a sixth session', async () => {
    const five = [1, 2, 3, 4, 5].map((n) => session(`s${n}`, 1_700_000_000_000 + n))
    showTopic({ qaSessions: five, activeQASessionId: 's5' })
    fireEvent.click(screen.getByRole('button', { name: /新增对话/ }))
    const ids = stored().qaSessions.map((entry) => entry.id)
    expect(ids).toHaveLength(5)
    expect(ids).not.toContain('s1')
    expect(screen.getByText('还没有问答记录，先问一个问题试试')).toBeTruthy()
  })

  it('disables the session buttons and the level while an answer streams', async () => {
    showTopic()
    fake.enqueue(heldOpen())
    ask('问')
    await waitFor(() => expect(stopButton()).not.toBeNull())
    for (const name of [/历史对话/, /新增对话/, /关闭思考/]) {
      expect((screen.getByRole('button', { name }) as HTMLButtonElement).disabled).toBe(true)
    }
    fireEvent.click(stopButton()!)
    await answerEnded()
  })
})
