import { create } from 'zustand'
import { persist, type StorageValue } from 'zustand/middleware'
import { generateId } from '../common/ids'
import { storageKeys } from './keys'
import {
  activeMessages,
  formatSessionTitle,
  maxQASessions,
  resolveQASessions,
  type ResolvedQASessions,
} from './qaSessions'
import { afterFirstPaint } from '../common/lazyView'
import { isDamagedNotes } from './damagedNotes'
import { hasPending, type MemberCheck, settle } from './lazyMembers'
import { createLibraryPersistedStorage, keepStoredCopy } from './storage'
import { migrateTopicState, topicStoreVersion } from './topicMigrations'
import { storedCopies } from './recordTables'
import { repairLateMember, repairLibrary } from './topicRepair'
import type { NewQAMessage, QAMessage, QASession, Topic } from './types'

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

// Captured frames are far too large for local storage and are rebuilt on demand. The stored copy
// of a topic is made once per record, so its serialised text can be kept (libraryText.ts).
function withoutEnhancedOutline(topic: Topic): Topic {
  if (!('enhancedOutline' in topic)) return topic
  let rest = storedCopies.get(topic) as Topic | undefined
  if (!rest) {
    rest = { ...topic }
    delete rest.enhancedOutline
    storedCopies.set(topic, rest)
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

// What the first paint did not read is parsed after it, one topic per task, so that the page
// stays responsive and the first search finds every topic ready.
function settleAfterFirstPaint() {
  const next = () => {
    const topic = useTopicStore.getState().topics.find(hasPending)
    if (!topic) return
    settle(topic)
    setTimeout(next)
  }
  void afterFirstPaint().then(next)
}

// The library's storage and what a load of it keeps beside it, all of it begun afresh by each
// load: whether the library must be written back once loading ends (it loaded damaged, or
// topics added while it did not read are to be stored with it), whether a copy of the text as
// stored was kept, and the topics whose member parsed late was repaired.
function libraryStorage() {
  let writeAfterLoad = false
  // One copy of the library as stored is kept per load, however many of its topics are repaired;
  // a topic that reads only at a retry gets one of its own.
  let copyKept = false
  const keepDamagedText = (again = false) => {
    if (copyKept && !again) return
    copyKept =
      keepStoredCopy(storageKeys.topicStore, storageKeys.damagedTopicStorePrefix + Date.now()) ||
      copyKept
  }

  // Topics whose member parsed late was repaired, to be put back as new records (so they are
  // written) once per task: never from inside the read, which may be a render or a change being
  // made of that topic. A write before then keeps the copy first.
  const repairs = new Set<object>()
  function handleRepairs() {
    if (repairs.size === 0) return
    keepDamagedText()
    const { topics } = useTopicStore.getState()
    let next: Topic[] | null = null
    topics.forEach((topic, at) => {
      if (!repairs.has(topic)) return
      next ??= topics.slice()
      next[at] = { ...topic }
    })
    repairs.clear()
    if (next) useTopicStore.setState({ topics: next })
  }

  // A member parsed late is repaired as at load. One whose stored text did not read is shown as
  // its default but never repaired: the storage keeps its topic out of every write until it reads.
  const check: MemberCheck = (topic, key, value, unreadable, failed) => {
    const member = repairLateMember(key, value, unreadable)
    if (member.damaged && !failed) {
      if (repairs.size === 0) queueMicrotask(handleRepairs)
      repairs.add(topic)
    }
    return member.kept ? { value: member.value } : null
  }

  // A topic whose entry did not read at load and reads now goes back in its place; one that
  // reads damaged has the text as stored kept first, as at load.
  function putBack(stored: unknown, at: number) {
    const repaired = repairLibrary({ topics: [stored] }, generateId)
    if (repaired.damaged) keepDamagedText(true)
    const [topic] = repaired.topics
    if (!topic) return
    const { topics } = useTopicStore.getState()
    const next = topics.slice()
    const same = topics.findIndex((t) => t.id === topic.id)
    if (same >= 0) next[same] = topic
    else next.splice(Math.min(at, next.length), 0, topic)
    useTopicStore.setState({ topics: next })
    if (hasPending(topic)) settleAfterFirstPaint()
  }

  const storage = createLibraryPersistedStorage<PersistedTopicState>({
    check,
    onDamage: () => keepDamagedText(),
    onRecovered: putBack,
    // The library that did not read is loaded again through the store's own rules.
    onReload: () => void useTopicStore.persist.rehydrate(),
  })

  // Loaded keys go over the initial state, as the topics and the open topic always do; a stored
  // key that would replace an action is damage and is left out. Nothing loaded (the library did
  // not read) changes nothing; topics the page holds that the library lacks (added while it did
  // not read) stay, in front, and are written with it.
  function mergeLoaded(persisted: unknown, current: TopicStoreState): TopicStoreState {
    if (persisted === undefined) return current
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
      writeAfterLoad = true
    }
    const ids = new Set(repaired.topics.map((topic) => topic.id))
    const added = current.topics.filter((topic) => !ids.has(topic.id))
    if (added.length > 0) writeAfterLoad = true
    if (repaired.topics.some(hasPending)) settleAfterFirstPaint()
    return {
      ...current,
      ...loaded,
      topics: [...added, ...repaired.topics],
      activeTopicId: repaired.activeTopicId,
    }
  }

  // The store's own write of what it holds, given once the store exists: the first load ends
  // while it is being made.
  let writeNow: (() => void) | undefined
  const afterLoad = (error: unknown) => {
    // Text that does not parse starts an empty library that its first change overwrites.
    if (error instanceof SyntaxError) keepDamagedText()
    if (!writeAfterLoad) return
    writeAfterLoad = false
    writeNow?.()
  }
  const setWriter = (write: () => void) => void (writeNow = write)

  if (!storage) return { storage, mergeLoaded, afterLoad, setWriter }
  return {
    storage: {
      ...storage,
      getItem: (name: string) => {
        copyKept = false
        repairs.clear()
        writeAfterLoad = false
        return storage.getItem(name)
      },
      setItem: (name: string, value: StorageValue<PersistedTopicState>) => {
        if (repairs.size > 0) keepDamagedText()
        return storage.setItem(name, value)
      },
    },
    mergeLoaded,
    afterLoad,
    setWriter,
  }
}

const library = libraryStorage()

/**
 * The course library (`orvanta-topic-storage`, version 6): the only owner of course data. Every
 * change rewrites the whole library synchronously; a failed write throws out of the action after
 * the in-memory change, and the next successful write stores everything.
 */
export const useTopicStore = create<TopicStoreState>()(
  persist(
    (set, get) => {
      library.setWriter(() => set({}))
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
          if (isDamagedNotes(notes)) {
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
      storage: library.storage,
      partialize: (state) => ({
        topics: state.topics.map(withoutEnhancedOutline),
        activeTopicId: state.activeTopicId,
      }),
      migrate: (persisted, version) => migrateTopicState(persisted, version) as PersistedTopicState,
      merge: (persisted, current) => library.mergeLoaded(persisted, current),
      onRehydrateStorage: () => (_state, error) => library.afterLoad(error),
    },
  ),
)
