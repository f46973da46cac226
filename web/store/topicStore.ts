import { create } from 'zustand'
import { persist } from 'zustand/middleware'
import { storageKeys } from './keys'
import { stringifyLibrary } from './libraryText'
import { createPersistedStorage, keepStoredCopy } from './storage'
import { repairLibrary } from './topicRepair'
import type { NewQAMessage, QAMessage, QASession, Topic } from './types'

/** The most chat sessions a topic keeps; enforced only when a session is created. */
export const maxQASessions = 5

/** Version of the stored library; older libraries are migrated up to it on load. */
export const topicStoreVersion = 6

let lastTimeId = ''
let timeIdRepeat = 0

/**
 * A random UUID; where the web view offers none, the current time in milliseconds as text.
 * Time ids made within one millisecond get a "-n" suffix so that a question and its answer,
 * added in the same moment, never share an id.
 */
export function generateId(): string {
  const cryptoApi = globalThis.crypto as Crypto | undefined
  if (typeof cryptoApi?.randomUUID === 'function') return cryptoApi.randomUUID()
  const now = String(Date.now())
  if (now !== lastTimeId) {
    lastTimeId = now
    timeIdRepeat = 0
    return now
  }
  timeIdRepeat += 1
  return `${now}-${timeIdRepeat}`
}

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
 * The sessions of a topic. A topic from before chat sessions gets one made up from its single
 * chat list (id "legacy-" + topic id); nothing is stored here.
 */
export function resolveQASessions(topic: Topic): ResolvedQASessions {
  const stored: unknown = topic.qaSessions
  if (Array.isArray(stored) && stored.length > 0) {
    const sessions = stored as QASession[]
    const active = sessions.some((session) => session.id === topic.activeQASessionId)
    return {
      sessions,
      activeSessionId: active ? topic.activeQASessionId : (sessions[0] as QASession).id,
    }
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

function activeMessages(resolved: ResolvedQASessions): QAMessage[] {
  return (
    resolved.sessions.find((session) => session.id === resolved.activeSessionId)?.messages ?? []
  )
}

/** State and actions of the course library. */
export interface TopicStoreState {
  /** Newest first. */
  topics: Topic[]
  /** The open topic. */
  activeTopicId: string | null
  /** Opens a topic (or none); the id is not checked. */
  setActiveTopic: (id: string | null) => void
  /** Adds a topic in front, with its first chat session, and opens it. Returns its id. */
  addTopic: (partial: Partial<Topic>) => string
  /**
   * Merges `patch` shallowly into the topic as it is now and stamps `updatedAt`; a key whose
   * value is undefined is removed. An unknown id changes no topic but the library is still written.
   */
  updateTopic: (id: string, patch: Partial<Topic>) => void
  /** Removes a topic (its media are removed by the caller); closes it if it was open. */
  deleteTopic: (id: string) => void
  /** Stores the notes HTML; the editor's "DIRTY" placeholder is refused. */
  updateTopicNotes: (id: string, notes: string | null) => void
  /** Appends a message to the active session. Returns its id, or null for an unknown topic. */
  addQAMessage: (topicId: string, message: NewQAMessage) => string | null
  /** Starts a session and makes it active, keeping at most `maxQASessions`. Returns its id, or null. */
  createQASession: (topicId: string) => string | null
  /** Activates a session; unknown ids change nothing. */
  setActiveQASession: (topicId: string, sessionId: string) => void
  /** Merges `patch` into one message of one session (active or not). */
  updateQAMessage: (
    topicId: string,
    sessionId: string,
    messageId: string,
    patch: Partial<QAMessage>,
  ) => void
}

type PersistedTopicState = Pick<TopicStoreState, 'topics' | 'activeTopicId'>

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
function migrateTopicState(persisted: unknown, version: number): unknown {
  if (!isRecord(persisted)) return persisted
  const stored = Array.isArray(persisted.topics) ? (persisted.topics as unknown[]) : []
  const topics =
    version > topicStoreVersion
      ? stored
      : stored.map((topic) => (isRecord(topic) ? migrateTopic(topic, version) : topic))
  return { ...persisted, topics }
}

const storedTopics = new WeakMap<Topic, Topic>()

// Captured frames are far too large for local storage and are rebuilt on demand. The stored copy
// of a topic is made once per record, so its serialised text can be kept (libraryText.ts).
function withoutEnhancedOutline(topic: Topic): Topic {
  if (!('enhancedOutline' in topic)) return topic
  let rest = storedTopics.get(topic)
  if (!rest) {
    rest = { ...topic }
    delete rest.enhancedOutline
    storedTopics.set(topic, rest)
  }
  return rest
}

function mergeTopic(topic: Topic, patch: Partial<Topic>, now: number): Topic {
  const next: Record<string, unknown> = { ...topic, ...patch, updatedAt: now }
  for (const key of Object.keys(patch)) {
    if (patch[key as keyof Topic] === undefined) delete next[key]
  }
  return next as unknown as Topic
}

// A library that loaded damaged is written back repaired once loading ends, its old text kept.
let loadedDamaged = false
let persistNow: (() => void) | undefined

const keepDamagedText = () =>
  keepStoredCopy(storageKeys.topicStore, storageKeys.damagedTopicStorePrefix + Date.now())

// Loaded keys go over the initial state, as the topics and the open topic always do; a stored
// key that would replace an action is damage and is left out.
function mergeLoaded(persisted: unknown, current: TopicStoreState): TopicStoreState {
  const repaired = repairLibrary(persisted, generateId)
  const loaded: LooseRecord = isRecord(persisted) ? { ...persisted } : {}
  let damaged = repaired.damaged
  for (const key of Object.keys(loaded)) {
    if (typeof current[key as keyof TopicStoreState] !== 'function') continue
    delete loaded[key]
    damaged = true
  }
  // The text as it was stays under its own key before anything is written over it.
  if (damaged) {
    keepDamagedText()
    loadedDamaged = true
  }
  return {
    ...current,
    ...loaded,
    topics: repaired.topics,
    activeTopicId: repaired.activeTopicId,
  }
}

/**
 * The course library (`orvanta-topic-storage`, version 6): the only owner of course data. Every
 * change rewrites the whole library synchronously; a failed write throws out of the action after
 * the in-memory change, and the next successful write stores everything.
 */
export const useTopicStore = create<TopicStoreState>()(
  persist(
    (set, get) => {
      persistNow = () => set({})
      const findTopic = (id: string) => get().topics.find((topic) => topic.id === id)

      const updateTopic = (id: string, patch: Partial<Topic>) => {
        const now = Date.now()
        set((state) => {
          const index = state.topics.findIndex((topic) => topic.id === id)
          if (index < 0) return {}
          const topics = state.topics.slice()
          topics[index] = mergeTopic(state.topics[index] as Topic, patch, now)
          return { topics }
        })
      }

      const storeSessions = (topicId: string, resolved: ResolvedQASessions) => {
        updateTopic(topicId, {
          qaSessions: resolved.sessions,
          activeQASessionId: resolved.activeSessionId,
          qaList: activeMessages(resolved),
        })
      }

      return {
        topics: [],
        activeTopicId: null,

        setActiveTopic: (id) => set({ activeTopicId: id }),

        addTopic: (partial) => {
          const now = Date.now()
          const sessionId = generateId()
          const topic = {
            ...partial,
            id: partial.id ?? generateId(),
            qaSessions: [
              {
                id: sessionId,
                title: formatSessionTitle(now),
                messages: [],
                createdAt: now,
                updatedAt: now,
              },
            ],
            activeQASessionId: sessionId,
            enhanceStatus: 'idle',
            enhanceProgress: null,
            createdAt: now,
            updatedAt: now,
          } as Topic
          set((state) => ({ topics: [topic, ...state.topics], activeTopicId: topic.id }))
          return topic.id
        },

        updateTopic,

        deleteTopic: (id) =>
          set((state) => ({
            topics: state.topics.filter((topic) => topic.id !== id),
            activeTopicId: state.activeTopicId === id ? null : state.activeTopicId,
          })),

        updateTopicNotes: (id, notes) => {
          // The editor's transient placeholder must never replace real notes.
          if (notes === 'DIRTY') {
            console.warn('[Store] Prevented saving DIRTY placeholder as notes HTML')
            return
          }
          updateTopic(id, { notes })
        },

        addQAMessage: (topicId, message) => {
          const topic = findTopic(topicId)
          if (!topic) return null
          const now = Date.now()
          const stored: QAMessage = { ...message, id: generateId(), createdAt: now }
          const resolved = resolveQASessions(topic)
          const sessions = resolved.sessions.map((session) =>
            session.id === resolved.activeSessionId
              ? { ...session, messages: [...session.messages, stored], updatedAt: now }
              : session,
          )
          storeSessions(topicId, { sessions, activeSessionId: resolved.activeSessionId })
          return stored.id
        },

        createQASession: (topicId) => {
          const topic = findTopic(topicId)
          if (!topic) return null
          const now = Date.now()
          const session: QASession = {
            id: generateId(),
            title: formatSessionTitle(now),
            messages: [],
            createdAt: now,
            updatedAt: now,
          }
          // Array sort is stable, so the new session stays first among equal times.
          const sessions = [session, ...resolveQASessions(topic).sessions]
            .sort((a, b) => b.updatedAt - a.updatedAt)
            .slice(0, maxQASessions)
          updateTopic(topicId, { qaSessions: sessions, activeQASessionId: session.id, qaList: [] })
          return session.id
        },

        setActiveQASession: (topicId, sessionId) => {
          const topic = findTopic(topicId)
          if (!topic) return
          const { sessions } = resolveQASessions(topic)
          if (!sessions.some((session) => session.id === sessionId)) return
          storeSessions(topicId, { sessions, activeSessionId: sessionId })
        },

        updateQAMessage: (topicId, sessionId, messageId, patch) => {
          const topic = findTopic(topicId)
          if (!topic) return
          const now = Date.now()
          const resolved = resolveQASessions(topic)
          const sessions = resolved.sessions.map((session) =>
            session.id === sessionId
              ? {
                  ...session,
                  messages: session.messages.map((message) =>
                    message.id === messageId ? { ...message, ...patch } : message,
                  ),
                  updatedAt: now,
                }
              : session,
          )
          storeSessions(topicId, { sessions, activeSessionId: resolved.activeSessionId })
        },
      }
    },
    {
      name: storageKeys.topicStore,
      version: topicStoreVersion,
      storage: createPersistedStorage<PersistedTopicState>(stringifyLibrary),
      partialize: (state) => ({
        topics: state.topics.map(withoutEnhancedOutline),
        activeTopicId: state.activeTopicId,
      }),
      migrate: (persisted, version) => migrateTopicState(persisted, version) as PersistedTopicState,
      merge: mergeLoaded,
      onRehydrateStorage: () => (_state, error) => {
        // Text that does not parse starts an empty library that its first change overwrites.
        if (error instanceof SyntaxError) keepDamagedText()
        if (!loadedDamaged) return
        loadedDamaged = false
        persistNow?.()
      },
    },
  ),
)
