// Asking one question: the two messages in the topic's active session, then the answer streamed
// into the second one, drawn at most once a frame and stored every few hundred milliseconds.
import { flushSync } from 'react-dom'
import type { ChatHistoryEntry, ThinkingType } from './chatPrompt'
import type { ReasoningEffort } from './chatRequest'
import { streamLlmChat } from './chatRequest'
import { resolveQASessions, type TopicChat } from '../store/qaSessions'
import { useTopicStore } from '../store/topicStore'
import type { QAMessage, QASession, Topic } from '../store/types'
import { dropLiveAnswer, showLiveAnswer, type LiveAnswer } from './liveAnswers'
import { splitStreamingThink } from './thinkText'

export type ThinkingLevel = 'minimal' | 'low' | 'medium' | 'high'

export const thinkingLevels: readonly {
  level: ThinkingLevel
  label: string
  thinkingType: ThinkingType
  reasoningEffort: ReasoningEffort
}[] = [
  { level: 'minimal', label: '关闭思考', thinkingType: 'disabled', reasoningEffort: 'minimal' },
  { level: 'low', label: '轻量思考', thinkingType: 'enabled', reasoningEffort: 'low' },
  { level: 'medium', label: '均衡思考', thinkingType: 'enabled', reasoningEffort: 'medium' },
  { level: 'high', label: '深度分析', thinkingType: 'enabled', reasoningEffort: 'high' },
]

export const emptyAnswerText = '模型未返回有效内容'
export const failedAnswerPrefix = '抱歉，这次回答失败：'
export const callFailedText = 'AI 问答调用失败，请稍后重试。'

/** A topic's sessions as the chat lists them, newest first, and the active one. */
export function chatSessionsOf(topic: TopicChat | undefined): {
  sessions: QASession[]
  active: QASession | undefined
} {
  if (!topic) return { sessions: [], active: undefined }
  const hasSessions = Array.isArray(topic.qaSessions) && topic.qaSessions.length > 0
  // A library from before sessions shows its one chat list, stored as a session on the first
  // write; a topic with neither has no session until a question makes one.
  if (!hasSessions && !(Array.isArray(topic.qaList) && topic.qaList.length > 0)) {
    return { sessions: [], active: undefined }
  }
  // The store's rule picks the active session, so a question lands where the view shows it.
  const resolved = resolveQASessions(topic)
  const sessions = [...resolved.sessions].sort((a, b) => b.updatedAt - a.updatedAt)
  const active = sessions.find((session) => session.id === resolved.activeSessionId)
  return { sessions, active }
}

/** Where one answer streams to; fixed when the question is sent. */
export interface AnswerTarget {
  topic: Topic
  sessionId: string
  answerId: string
  question: string
  history: ChatHistoryEntry[]
  attachment: string | undefined
}

/**
 * Adds the question and an empty streaming answer to the topic's active session (making a session
 * when it has none). Null when nothing is to be sent, or the topic vanished on the way.
 */
export function addQuestion(
  topicId: string,
  text: string,
  attachment: string | undefined,
): AnswerTarget | null {
  const store = useTopicStore.getState()
  const topic = store.topics.find((entry) => entry.id === topicId)
  if (!topic) return null
  if (!chatSessionsOf(topic).active && !store.createQASession(topicId)) return null
  const question = text.trim()
  if (question === '') return null
  const questionId = store.addQAMessage(topicId, {
    role: 'user',
    content: question,
    attachment,
    format: 'plain',
    status: 'done',
  })
  const answerId = store.addQAMessage(topicId, {
    role: 'ai',
    content: '',
    format: 'markdown',
    status: 'streaming',
  })
  if (!questionId || !answerId) return null
  const current = useTopicStore.getState().topics.find((entry) => entry.id === topicId)
  // The answer is written to the session that holds its question, and the history is what
  // stood before the question there.
  const session = current?.qaSessions.find((entry) =>
    entry.messages.some((message) => message.id === questionId),
  )
  if (!current || !session) return null
  const asked = session.messages.findIndex((message) => message.id === questionId)
  const history: ChatHistoryEntry[] = [
    ...session.messages.slice(0, asked).map(({ role, content }) => ({ role, content })),
    { role: 'user', content: question },
  ]
  return { topic: current, sessionId: session.id, answerId, question, history, attachment }
}

/** The message fields of an answer from the text and reasoning received so far. */
function answerFields(raw: string, reasoning: string, replacement = ''): LiveAnswer {
  const { answer, thinking } = splitStreamingThink(raw)
  return {
    content: answer || replacement,
    thinking: thinking === '' ? reasoning : `${reasoning}\n${thinking}`.trim(),
  }
}

/** Writes the answer text and reasoning received so far into the answer message. */
export function writeAnswer(
  target: Pick<AnswerTarget, 'topic' | 'sessionId' | 'answerId'>,
  raw: string,
  reasoning: string,
  status: QAMessage['status'],
  replacement = '',
): void {
  useTopicStore.getState().updateQAMessage(target.topic.id, target.sessionId, target.answerId, {
    ...answerFields(raw, reasoning, replacement),
    status,
    format: 'markdown',
  })
}

/** Runs `flush` once before a coming frame is drawn; the function it gives cancels that. */
export type FrameScheduler = (flush: () => void) => () => void

// A frame may never come while the window is hidden; the timer then keeps the saved answer
// within a moment of what arrived.
const hiddenWindowWrite = 250

/** The next frame of the window (or the timer, when no frame comes first). */
export const nextFrame: FrameScheduler = (flush) => {
  const run = () => {
    cancel()
    flush()
  }
  const frame = requestAnimationFrame(run)
  const timer = setTimeout(run, hiddenWindowWrite)
  const cancel = () => {
    cancelAnimationFrame(frame)
    clearTimeout(timer)
  }
  return cancel
}

/**
 * How long a streaming answer is drawn without being stored. A store write saves the whole topic
 * record (a two-hour lecture's transcript and chunks), far more than a frame's drawing costs, so
 * it comes once in about 30 frames; what a crash could lose is at most this much of the answer.
 */
export const answerStoreInterval = 500

/** Where a stream's pieces go: gathered, then written into the answer. */
export interface AnswerStream {
  thinking: (piece: string) => void
  delta: (piece: string) => void
  /** Writes the final state at once; `fullText`, when not empty, replaces what arrived. */
  end: (status: 'done' | 'error', replacement: string, fullText?: string) => void
}

/** How an answer stream meets frames and time; the tests draw frames themselves. */
export interface AnswerStreamTiming {
  schedule: FrameScheduler
  now: () => number
  storeInterval: number
}

const windowTiming: AnswerStreamTiming = {
  schedule: nextFrame,
  now: () => performance.now(),
  storeInterval: answerStoreInterval,
}

/**
 * Gathers the pieces of a streamed answer and draws them at most once a frame; the answer's
 * bubble reads them from `liveAnswers` while the topic store (and so the saved library) gets them
 * every `storeInterval`, and at once when the stream ends. A page that goes away mid-answer
 * stores what it still holds; the message stays "streaming", as a closed page leaves it.
 */
export function createAnswerStream(
  target: Pick<AnswerTarget, 'topic' | 'sessionId' | 'answerId'>,
  timing: Partial<AnswerStreamTiming> = {},
): AnswerStream {
  const { schedule, now, storeInterval } = { ...windowTiming, ...timing }
  let raw = ''
  let reasoning = ''
  let cancel: (() => void) | null = null
  let ended = false
  // Something arrived that the store does not hold yet.
  let unstored = false
  let storedAt = now()
  // Stores what was drawn last when no piece follows for a while.
  let pause: ReturnType<typeof setTimeout> | undefined
  const store = () => {
    unstored = false
    storedAt = now()
    clearTimeout(pause)
    removeEventListener('pagehide', leave)
    try {
      writeAnswer(target, raw, reasoning, 'streaming')
    } catch (error) {
      // A refused save keeps the answer in memory; the next write stores all of it.
      console.warn('[QAChat] saving the streamed answer failed:', error)
    }
  }
  const draw = () => {
    cancel = null
    // Drawn in the frame it is shown for; only the answer's bubble listens.
    flushSync(() => showLiveAnswer(target.answerId, answerFields(raw, reasoning)))
    if (now() - storedAt >= storeInterval) {
      store()
      return
    }
    clearTimeout(pause)
    pause = setTimeout(store, storeInterval)
  }
  const leave = () => {
    if (unstored) store()
  }
  const pending = () => {
    if (ended) return
    if (!unstored) addEventListener('pagehide', leave)
    unstored = true
    cancel ??= schedule(draw)
  }
  return {
    thinking: (piece) => {
      reasoning += piece
      pending()
    },
    delta: (piece) => {
      raw += piece
      pending()
    },
    end: (status, replacement, fullText = '') => {
      ended = true
      cancel?.()
      cancel = null
      clearTimeout(pause)
      removeEventListener('pagehide', leave)
      if (fullText !== '') raw = fullText
      try {
        writeAnswer(target, raw, reasoning, status, replacement)
      } finally {
        // In the same render as the stored message that takes its place.
        dropLiveAnswer(target.answerId)
      }
    },
  }
}

/** Streams the model's answer into `target`; settles once the answer is written for good. */
export async function streamAnswer(
  target: AnswerTarget,
  level: ThinkingLevel,
  signal: AbortSignal,
): Promise<void> {
  const { thinkingType, reasoningEffort } =
    thinkingLevels.find((entry) => entry.level === level) ?? thinkingLevels[0]!
  const answer = createAnswerStream(target)
  try {
    await streamLlmChat(
      target.topic,
      target.question,
      target.history,
      {
        signal,
        onThinkingDelta: answer.thinking,
        onDelta: answer.delta,
        onDone: (fullText) => answer.end('done', emptyAnswerText, fullText),
        onError: (message) => answer.end('error', failedAnswerPrefix + message),
      },
      { thinkingType, reasoningEffort, attachment: target.attachment },
    )
  } catch (failure) {
    let message = callFailedText
    if (failure instanceof Error && failure.message) message = failure.message
    // The host rejects with plain text, which carries no message of its own.
    else console.error('[QAChat] answer failed:', failure)
    answer.end('error', failedAnswerPrefix + message)
  }
}
