import type { PersistStorage, StorageValue } from 'zustand/middleware'
import {
  type HostStorage,
  hostStorageWriteEvent,
  isStorageDamage,
  type RefusedKey,
} from './hostStorage'
import { storageKeys } from './keys'
import { hasPending, type MemberCheck, settle } from './lazyMembers'
import type { ReadIndex } from './libraryIndex'
import { indexOfOne, type LoadContext, loadLibrary, readTopic } from './libraryLoad'
import {
  entryKey,
  headKey,
  indexFor,
  planRemoval,
  planWrite,
  replacedRecords,
  type WriteOp,
} from './libraryWritePlan'
import { notesPiecesKeeper } from './notesPieces'
import { storageRecordTables } from './recordTables'
import { useStorageHealth } from './storageHealth'
import {
  draftOf,
  emptyStoredLibrary,
  handOver,
  type StoredLibrary,
  type UnreadableEntry,
  withEntry,
  withIndexKept,
  withUnreadable,
} from './storedLibrary'
import type { TopicHead } from './topicHeads'

const isDamage = isStorageDamage
const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error))
const isObject = (value: unknown): value is object => typeof value === 'object' && value !== null

export { readLibraryText } from './libraryLoad'

/** What the library's owner gives its storage. */
export interface LibraryStorageOptions {
  /** What each member read late becomes (the library's repair). */
  check?: MemberCheck
  /** Told when a load found the index damaged and rebuilt it, so that a copy is kept. */
  onDamage?: () => void
  /** Told when an entry that did not read reads again: its topic, and its place in the list. */
  onRecovered?: (topic: unknown, at: number) => void
  /** Called before each load reads the library (the take-over of an older storage). */
  beforeLoad?: () => void
  /**
   * Told when a load that failed for a cause that may pass is to be tried again: the owner loads
   * again (`getItem`), so that what it reads goes through its own rules. Without one the storage
   * loads itself and the value is dropped.
   */
  onReload?: () => void
}

/** The library's persistence, and a read again of what did not read (its timer does it too). */
export type LibraryStorage<S> = PersistStorage<S> & { retryReads: () => void }

// Reads that failed for a cause that may pass are tried again after these delays (ms), then
// every `retryEvery`, for as long as they fail: a lock another program holds passes in seconds to
// minutes, a stalled disk or share in seconds; a try costs a few reads.
const retryDelays = [1_000, 2_000, 5_000]
const retryEvery = 10_000

/** The wait (ms) before the read tried again for the `attempt`th time (from 0) since it failed. */
export const readRetryDelay = (attempt: number): number => retryDelays[attempt] ?? retryEvery

/**
 * The course library in the host's storage: one entry per topic and an index of their order,
 * so a change writes the changed topics and the index only. Everything one change writes is
 * handed over in one go, which the host commits as one transaction: entries and index never
 * disagree after a crash. A library still stored as one value (from before) is read as it is and
 * replaced by entries at its first change.
 *
 * A topic's notes text (by far its largest member: every snapshot card carries its frame) is an
 * entry of its own, the HTML as it is; the topic's entry holds `null` in its place and the index
 * says where. A save writes the notes as the page holds them and the rest of the topic: the
 * notes are never stringified, nor parsed when they are read. Entries from before, which hold
 * their notes, are read as they are and split at their topic's next change.
 *
 * Loading gives the record exactly as parsing the whole text would; each topic is parsed from its
 * own entry, and the serialiser is told that entry's text, so the first change after a load
 * serialises the changed topic only.
 *
 * A stored value that does not read never fails the load nor causes a write: its topic is left
 * out, named through `useStorageHealth`, kept out of every write as it is stored, and read again
 * where the failure may pass.
 */
export function createLibraryStorage<S>(
  host: HostStorage,
  options: LibraryStorageOptions = {},
): LibraryStorage<S> {
  let stored: StoredLibrary = emptyStoredLibrary()
  // Notes texts built of blocks, written as those blocks (notesPieces.ts).
  const notesPieces = notesPiecesKeeper()
  // Records read from their head, and records of unreadable topics whose change was refused.
  const { readFromHead: readFromHost, refused } = storageRecordTables()
  let retries = 0
  let retryTimer: ReturnType<typeof setTimeout> | undefined
  // The text of the load's read that failed for a cause that may pass; nothing is written while
  // it is set, for what the page holds then is not the library.
  let loadFailure: string | null = null
  // Keys the host refused for good, as far as this storage has learned them.
  const refusedSeen = new Set<string>()
  // The index written anew once its damaged row was set aside.
  let indexAfterSetAside: string | null = null

  function report() {
    const unreadable = stored.topics.flatMap((name) => {
      const entry = stored.unreadable.get(name)
      return entry
        ? [{ name, title: entry.title, message: entry.message, damaged: entry.damaged }]
        : []
    })
    useStorageHealth.getState().setUnreadableTopics(unreadable)
  }

  function scheduleRetry() {
    const transient =
      loadFailure !== null || [...stored.unreadable.values()].some((e) => !e.damaged)
    if (!transient || retryTimer !== undefined) return
    retryTimer = setTimeout(() => {
      retryTimer = undefined
      retryReads()
    }, readRetryDelay(retries++))
  }

  // What the host refused for good is damage under its row: its topic is known damaged and kept
  // out of every write, as a damaged read is; a head or the index is written anew only once its
  // row was removed (set aside).
  function learnRefused(refused: readonly RefusedKey[]) {
    let changed = false
    for (const { key, failure } of refused) {
      if (typeof key !== 'string' || refusedSeen.has(key)) continue
      refusedSeen.add(key)
      console.warn(`[Store] The storage refused a key for good: ${key}`, failure)
      if (key === storageKeys.topicIndex) {
        stored = withIndexKept(stored, 'damaged')
        continue
      }
      const prefix = [storageKeys.topicEntryPrefix, storageKeys.topicNotesPrefix].find((p) =>
        key.startsWith(p),
      )
      if (key.startsWith(storageKeys.topicHeadPrefix)) {
        const name = key.slice(storageKeys.topicHeadPrefix.length)
        const entry = stored.entries.get(name)
        if (entry) stored = withEntry(stored, name, { ...entry, head: 'damaged' })
        continue
      }
      if (prefix === undefined) continue
      const name = key.slice(prefix.length)
      const entry = stored.entries.get(name)
      if (!entry || stored.unreadable.has(name)) continue
      const title = isObject(entry.record) ? (entry.record as { title?: unknown }).title : null
      stored = withUnreadable(stored, name, {
        title: typeof title === 'string' ? title : null,
        message: typeof failure === 'string' ? failure : String(failure),
        damaged: true,
        notesAt: entry.notesAt ?? undefined,
        notesPlace: entry.notesAt,
        headListed: ['listed', 'kept', 'damaged'].includes(entry.head),
        shown: true,
      })
      changed = true
    }
    if (changed) queueMicrotask(report)
  }

  function learnRefusedFromHost() {
    try {
      learnRefused(host.refusedKeys?.() ?? [])
    } catch (error) {
      console.warn('[Store] Reading the keys the storage refused failed:', error)
    }
  }

  globalThis.window?.addEventListener(hostStorageWriteEvent, (event) => {
    const refused: unknown = (event as CustomEvent<{ refused?: unknown } | null>).detail?.refused
    if (Array.isArray(refused)) learnRefused(refused as RefusedKey[])
  })

  // A value of entry `name` did not read: its topic is kept out of every write from now on.
  function markUnreadable(
    name: string,
    error: unknown,
    entry: Omit<UnreadableEntry, 'message' | 'damaged'>,
  ) {
    console.warn(`[Store] A stored topic does not read: ${name}`, error)
    stored = withUnreadable(stored, name, {
      ...entry,
      message: messageOf(error),
      damaged: isDamage(error),
    })
    // Told once the read is over: it may be a render, which must not change another store.
    queueMicrotask(report)
    // A new failure gets its own tries.
    if (retryTimer === undefined) retries = 0
    scheduleRetry()
  }

  const context: LoadContext = {
    host,
    check: options.check,
    lateRecords: readFromHost,
    isUnreadable: (name) => stored.unreadable.has(name),
    onLateFailure: markUnreadable,
  }

  // A record read from its head reads its entry when a bulky member is first read: that happens
  // before its entry is written over or removed.
  function settleFromHost(record: unknown) {
    if (isObject(record) && readFromHost.has(record) && hasPending(record)) settle(record)
  }

  // Carries out the keys of a plan in one go (one transaction), notes as their pieces where known.
  function carryOut(ops: readonly WriteOp[]) {
    handOver(
      ops.map((op) => () => {
        if (!('notes' in op)) {
          if (op.value === null) host.removeItem(op.key)
          else host.setItem(op.key, op.value)
          return
        }
        const { name, topicId, text } = op.notes
        const blocks = host.setItemPieces ? notesPieces.piecesOf(name, topicId, text) : null
        if (blocks && host.setItemPieces) host.setItemPieces(op.key, blocks)
        else host.setItem(op.key, text)
      }),
    )
  }

  function write(value: StorageValue<S>) {
    if (loadFailure !== null)
      throw new Error(`storage write refused: the library has not been read yet (${loadFailure})`)
    learnRefusedFromHost()
    // What the records written over still read late is read before their entries go.
    const { replaced, removed: gone } = replacedRecords(stored, value)
    for (const record of replaced) settleFromHost(record)
    for (const record of gone) {
      try {
        settleFromHost(record)
      } catch {
        // Its topic is deleted: what of it did not read goes with it.
      }
    }
    const plan = planWrite(stored, value, (record) => refused.has(record))
    for (const record of plan.refusedRecords) refused.add(record)
    for (const name of plan.notesGone) notesPieces.forget(name)
    carryOut(plan.ops)
    const settingAside = plan.indexAfterSetAside !== null && stored.indexKept !== 'settingAside'
    if (plan.indexAfterSetAside !== null) indexAfterSetAside = plan.indexAfterSetAside
    stored = plan.next
    if (settingAside) setTimeout(writeIndexAfterSetAside)
    let shownGone = false
    for (const name of plan.removed) {
      notesPieces.forget(name)
      // A topic the student deleted while its entry did not read.
      if (!stored.unreadable.has(name)) continue
      stored = withUnreadable(stored, name, null)
      shownGone = true
    }
    if (shownGone) report()
    if (plan.refusal !== null)
      throw new Error(`storage write refused: the lecture does not read (${plan.refusal})`)
  }

  function writeIndexAfterSetAside() {
    const text = indexAfterSetAside
    if (stored.indexKept !== 'settingAside' || text === null) return
    indexAfterSetAside = null
    const next = { ...draftOf(stored), indexKept: null }
    try {
      host.setItem(storageKeys.topicIndex, text)
      next.index = text
    } catch (error) {
      // The next change writes it.
      console.warn('[Store] The library index was not written:', error)
    }
    stored = next
  }

  // Writes the heads the next start reads in place of their entries, and the index listing them,
  // changing nothing else. A head is only a shortcut: a write that is refused is left to the
  // topic's next change.
  function writeHeads(index: ReadIndex, heads: [string, TopicHead][]) {
    const next = draftOf(stored)
    const calls: (() => void)[] = []
    for (const [name, head] of heads) {
      calls.push(() => host.setItem(headKey(name), JSON.stringify(head)))
      const entry = next.entries.get(name)
      if (entry) next.entries.set(name, { ...entry, head: 'listed' })
    }
    const text = indexFor(index.before, index.after, stored.topics, next)
    calls.push(() => host.setItem(storageKeys.topicIndex, text))
    next.index = text
    try {
      handOver(calls)
      stored = next
    } catch (error) {
      console.warn('[Store] The heads of the stored topics were not written:', error)
    }
  }

  // Reads again what did not read for a cause that may pass; a topic that reads now is put back.
  function retryReads() {
    if (loadFailure !== null) {
      if (options.onReload) options.onReload()
      else load()
      return
    }
    for (const [name, entry] of [...stored.unreadable]) {
      if (entry.damaged) continue
      if (entry.shown) {
        // Its head read at load: what failed was the entry.
        try {
          host.getItem(entryKey(name))
        } catch (error) {
          if (isDamage(error)) stored = withUnreadable(stored, name, { ...entry, damaged: true })
          continue
        }
      }
      const read = readTopic(context, indexOfOne(name, entry.notesPlace), name, entry.headListed)
      if (read.kind === 'unreadable') {
        if (isDamage(read.error))
          stored = withUnreadable(stored, name, {
            ...entry,
            damaged: true,
            message: messageOf(read.error),
          })
        continue
      }
      stored = withUnreadable(stored, name, null)
      if (read.kind === 'missing') continue
      stored = withEntry(stored, name, read.entry)
      const at = stored.topics
        .slice(0, stored.topics.indexOf(name))
        .filter((other) => stored.entries.has(other)).length
      options.onRecovered?.(read.topic, at)
    }
    report()
    scheduleRetry()
  }

  // The stored record and the value, or null with `loadFailure` set where a read the load makes
  // failed for a cause that may pass (the load is tried again; nothing is written meanwhile).
  function load(): StorageValue<S> | null {
    const retrying = loadFailure !== null
    stored = emptyStoredLibrary()
    notesPieces.clear()
    indexAfterSetAside = null
    if (!retrying) retries = 0
    clearTimeout(retryTimer)
    retryTimer = undefined
    let value: StorageValue<S> | null
    try {
      options.beforeLoad?.()
      const loaded = loadLibrary<S>(context)
      stored = loaded.stored
      value = loaded.value
      if (loaded.damageRebuilt) options.onDamage?.()
      if (loaded.index && loaded.missingHeads.length > 0)
        writeHeads(loaded.index, loaded.missingHeads)
    } catch (error) {
      if (error instanceof SyntaxError) throw error
      console.warn('[Store] The stored library does not read for now:', error)
      stored = emptyStoredLibrary()
      loadFailure = messageOf(error)
      useStorageHealth.getState().setLoadFailure(loadFailure)
      report()
      scheduleRetry()
      return null
    }
    loadFailure = null
    useStorageHealth.getState().setLoadFailure(null)
    learnRefusedFromHost()
    report()
    scheduleRetry()
    return value
  }

  return {
    getItem: () => load(),
    setItem: (_name, value) => write(value),
    removeItem: () => {
      if (loadFailure !== null)
        throw new Error(`storage write refused: the library has not been read yet (${loadFailure})`)
      for (const { record } of stored.entries.values()) settleFromHost(record)
      carryOut(planRemoval(stored))
      stored = emptyStoredLibrary()
      notesPieces.clear()
    },
    retryReads,
  }
}
