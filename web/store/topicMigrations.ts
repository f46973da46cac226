// How a stored library of an older version becomes one of ours.
import { generateId } from '../common/ids'
import { formatSessionTitle } from './qaSessions'
import type { QAMessage, QASession } from './types'

/** Version of the stored library; older libraries are migrated up to it on load. */
export const topicStoreVersion = 6

type LooseRecord = Record<string, unknown>

const isRecord = (value: unknown): value is LooseRecord =>
  typeof value === 'object' && value !== null && !Array.isArray(value)

function migrateTopic(topic: LooseRecord, version: number): LooseRecord {
  const now = Date.now()
  const next: LooseRecord = { ...topic }
  if (version < 4) {
    const rate = next.playbackRate
    next.playbackRate = typeof rate === 'number' && rate > 0 ? rate : 1
    const position = next.lastPlaybackTime
    next.lastPlaybackTime = typeof position === 'number' && position >= 0 ? position : 0
    const sessions = next.qaSessions
    if (Array.isArray(sessions) && sessions.length > 0) {
      next.qaSessions = sessions.map((session: unknown) =>
        isRecord(session)
          ? {
              ...session,
              title: formatSessionTitle(
                typeof session.createdAt === 'number' ? session.createdAt : now,
              ),
            }
          : session,
      )
      const first: unknown = sessions[0]
      const stored = next.activeQASessionId
      next.activeQASessionId =
        stored !== undefined && stored !== null
          ? stored
          : isRecord(first)
            ? (first.id ?? null)
            : null
    } else {
      const qaList = Array.isArray(next.qaList) ? next.qaList : []
      const createdAt = typeof next.createdAt === 'number' ? next.createdAt : now
      const updatedAt = typeof next.updatedAt === 'number' ? next.updatedAt : now
      const topicId = typeof next.id === 'string' && next.id !== '' ? next.id : generateId()
      const session: QASession = {
        id: `legacy-${topicId}`,
        title: formatSessionTitle(createdAt),
        messages: qaList as QAMessage[],
        createdAt,
        updatedAt,
      }
      next.qaList = qaList
      next.qaSessions = [session]
      next.activeQASessionId = session.id
    }
  }
  if (version < 5) {
    next.transcriptChunks = Array.isArray(next.transcriptChunks) ? next.transcriptChunks : []
    next.contextDigest = typeof next.contextDigest === 'object' ? next.contextDigest : null
  }
  if (version < 6) {
    const status = next.enhanceStatus
    next.enhanceStatus = typeof status === 'string' && status !== '' ? status : 'idle'
    next.enhanceProgress = typeof next.enhanceProgress === 'number' ? next.enhanceProgress : 0
  }
  return next
}

// Cumulative: a version-3 library passes every step. A newer version than ours only gets its
// topic list normalised and is written back as ours.
export function migrateTopicState(persisted: unknown, version: number): unknown {
  if (!isRecord(persisted)) return persisted
  const stored = Array.isArray(persisted.topics) ? (persisted.topics as unknown[]) : []
  const topics =
    version > topicStoreVersion
      ? stored
      : stored.map((topic) => (isRecord(topic) ? migrateTopic(topic, version) : topic))
  return { ...persisted, topics }
}
