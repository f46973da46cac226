// The rules of a topic's chat sessions: their titles, the legacy single list, the limit.
import type { QAMessage, QASession, Topic } from './types'

/** The most chat sessions a topic keeps; enforced only when a session is created. */
export const maxQASessions = 5

const twoDigits = (value: number) => String(value).padStart(2, '0')

/** Local date and time of `ms` as "YYYY-MM-DD HH:mm". */
export function formatSessionTitle(ms: number): string {
  const date = new Date(ms)
  return (
    `${String(date.getFullYear()).padStart(4, '0')}-${twoDigits(date.getMonth() + 1)}-` +
    `${twoDigits(date.getDate())} ${twoDigits(date.getHours())}:${twoDigits(date.getMinutes())}`
  )
}

/** A topic's chat sessions and the id of the active one. */
export interface ResolvedQASessions {
  sessions: QASession[]
  activeSessionId: string
}

/**
 * The one rule for the active session, shared by the chat view and the store: the session the
 * topic names, else the most recently updated one (the first of the chat's list; the earlier of
 * equal times in stored order). An id that names nothing (an old or repaired library) must not
 * send the view and the store to different sessions.
 */
export function activeSessionIdOf(sessions: readonly QASession[], named: unknown): string {
  let newest = sessions[0] as QASession
  for (const session of sessions) {
    if (session.id === named) return session.id
    if (session.updatedAt > newest.updatedAt) newest = session
  }
  return newest.id
}

/** The fields of a topic that its chat sessions are made of. */
export type TopicChat = Pick<
  Topic,
  'id' | 'createdAt' | 'updatedAt' | 'qaSessions' | 'qaList' | 'activeQASessionId'
>

/**
 * The sessions of a topic. A topic from before chat sessions gets one made up from its single
 * chat list (id "legacy-" + topic id); nothing is stored here.
 */
export function resolveQASessions(topic: TopicChat): ResolvedQASessions {
  const stored: unknown = topic.qaSessions
  if (Array.isArray(stored) && stored.length > 0) {
    const sessions = stored as QASession[]
    return { sessions, activeSessionId: activeSessionIdOf(sessions, topic.activeQASessionId) }
  }
  const now = Date.now()
  const createdAt = typeof topic.createdAt === 'number' ? topic.createdAt : now
  const legacy: QASession = {
    id: `legacy-${topic.id}`,
    title: formatSessionTitle(createdAt),
    messages: Array.isArray(topic.qaList) ? topic.qaList : [],
    createdAt,
    updatedAt: typeof topic.updatedAt === 'number' ? topic.updatedAt : now,
  }
  return { sessions: [legacy], activeSessionId: legacy.id }
}

/** The messages of the active session. */
export function activeMessages(resolved: ResolvedQASessions): QAMessage[] {
  return (
    resolved.sessions.find((session) => session.id === resolved.activeSessionId)?.messages ?? []
  )
}
