// Asking one question: the two messages in the topic's active session, then the answer streamed
// into the second one, one store write per piece.
import type { ChatHistoryEntry, ThinkingType } from './chatPrompt'
import type { ReasoningEffort } from './chatRequest'
import { streamLlmChat } from './chatRequest'
import { resolveQASessions } from '../store/qaSessions'
import { useTopicStore } from '../store/topicStore'
import type { QAMessage, QASession, Topic } from '../store/types'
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
export function chatSessionsOf(topic: Topic | undefined): {
  sessions: QASession[]
  active: QASession | undefined
} {
  if (!topic) return { sessions: [], active: undefined }
  let sessions: QASession[] = []
  if (Array.isArray(topic.qaSessions) && topic.qaSessions.length > 0) {
    sessions = [...topic.qaSessions].sort((a, b) => b.updatedAt - a.updatedAt)
  } else if (Array.isArray(topic.qaList) && topic.qaList.length > 0) {
    // A library from before sessions: its one chat list, stored as a session on the first write.
    sessions = resolveQASessions(topic).sessions
  }
  const active = sessions.find((session) => session.id === topic.activeQASessionId) ?? sessions[0]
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
  let session = chatSessionsOf(topic).active
  if (!session) {
    const id = store.createQASession(topicId)
    if (!id) return null
    session = { id, title: '', messages: [], createdAt: 0, updatedAt: 0 }
  }
  const question = text.trim()
  if (question === '') return null
  const history: ChatHistoryEntry[] = [
    ...session.messages.map(({ role, content }) => ({ role, content })),
    { role: 'user', content: question },
  ]
  store.addQAMessage(topicId, {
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
  if (!answerId) return null
  const current = useTopicStore.getState().topics.find((entry) => entry.id === topicId) ?? topic
  return { topic: current, sessionId: session.id, answerId, question, history, attachment }
}

/** Writes the answer text and reasoning received so far into the answer message. */
export function writeAnswer(
  target: Pick<AnswerTarget, 'topic' | 'sessionId' | 'answerId'>,
  raw: string,
  reasoning: string,
  status: QAMessage['status'],
  replacement = '',
): void {
  const { answer, thinking } = splitStreamingThink(raw)
  useTopicStore.getState().updateQAMessage(target.topic.id, target.sessionId, target.answerId, {
    content: answer || replacement,
    thinking: thinking === '' ? reasoning : `${reasoning}\n${thinking}`.trim(),
    status,
    format: 'markdown',
  })
}

/** Streams the model's answer into `target`; settles once the answer is written for good. */
export async function streamAnswer(
  target: AnswerTarget,
  level: ThinkingLevel,
  signal: AbortSignal,
): Promise<void> {
  const { thinkingType, reasoningEffort } =
    thinkingLevels.find((entry) => entry.level === level) ?? thinkingLevels[0]!
  let raw = ''
  let reasoning = ''
  try {
    await streamLlmChat(
      target.topic,
      target.question,
      target.history,
      {
        signal,
        onThinkingDelta: (piece) => {
          reasoning += piece
          writeAnswer(target, raw, reasoning, 'streaming')
        },
        onDelta: (piece) => {
          raw += piece
          writeAnswer(target, raw, reasoning, 'streaming')
        },
        onDone: (fullText) => {
          if (fullText !== '') raw = fullText
          writeAnswer(target, raw, reasoning, 'done', emptyAnswerText)
        },
        onError: (message) => {
          writeAnswer(target, raw, reasoning, 'error', failedAnswerPrefix + message)
        },
      },
      { thinkingType, reasoningEffort, attachment: target.attachment },
    )
  } catch (failure) {
    let message = callFailedText
    if (failure instanceof Error && failure.message) message = failure.message
    // The host rejects with plain text, which carries no message of its own.
    else console.error('[QAChat] answer failed:', failure)
    writeAnswer(target, raw, reasoning, 'error', failedAnswerPrefix + message)
  }
}
