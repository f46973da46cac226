import type { PersistStorage, StorageValue } from 'zustand/middleware'
import {
  type HostStorage,
  hostStorageWriteEvent,
  isStorageDamage,
  type RefusedKey,
} from './hostStorage'
import { storageKeys } from './keys'
import {
  defineLateMembers,
  findLateMembers,
  hasPending,
  LateReadFailure,
  lightText,
  type MemberCheck,
  type MemberRead,
  parseWithLateMembers,
  settle,
} from './lazyMembers'
import {
  findNotesPlace,
  parseIndex,
  type ReadIndex,
  rebuildIndex,
  type StoredNames,
} from './libraryIndex'
import { joinTopicParts, rememberTopicParts, rememberTopicText } from './libraryText'
import {
  entryKey,
  headKey,
  indexFor,
  notesKey,
  planRemoval,
  planWrite,
  replacedRecords,
  type WriteOp,
} from './libraryWritePlan'
import { notesPiecesKeeper } from './notesPieces'
import { useStorageHealth } from './storageHealth'
import {
  draftOf,
  emptyStoredLibrary,
  handOver,
  type NotesPlace,
  type StoredEntry,
  type StoredLibrary,
  type UnreadableEntry,
} from './storedLibrary'
import {
  headOf,
  headTitle,
  lateMinLength,
  lateTopicMembers,
  parseHead,
  type TopicHead,
} from './topicHeads'

const isDamage = isStorageDamage
const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error))
const isObject = (value: unknown): value is object => typeof value === 'object' && value !== null

// The record a text holds, or null where it holds none or does not parse.
function parsedRecord(text: string | null): Record<string, unknown> | null {
  if (text === null) return null
  try {
    const value = JSON.parse(text) as unknown
    return isObject(value) && !Array.isArray(value) ? (value as Record<string, unknown>) : null
  } catch {
    return null
  }
}

interface EntryRead {
  text: string
  /** Its notes, stored apart, and where in the text they go. */
  notes: { at: number; value: string } | null
  /** Notes the index places where the entry holds no `null`: kept for a copy of the damage. */
  stray: string | null
}

// The one rule for where entry `name`'s notes go, by what the index says of them.
function notesPlaceOf(index: ReadIndex, name: string): NotesPlace {
  if (index.findNotes.has(name)) return 'find'
  return Object.hasOwn(index.notes, name) ? (index.notes[name] ?? null) : null
}

// An index of entry `name` alone, its notes at `place`: what a read again of one entry goes by.
const indexOfOne = (name: string, place: NotesPlace): ReadIndex => ({
  before: '',
  after: '',
  topics: [name],
  notes: typeof place === 'number' ? { [name]: place } : {},
  heads: [],
  findNotes: new Set(place === 'find' ? [name] : []),
})

// The entry `name` and its notes; throws where a read fails.
function readEntry(host: HostStorage, index: ReadIndex, name: string): EntryRead | null {
  const text = host.getItem(entryKey(name))
  if (text === null) return null
  const at = notesPlaceOf(index, name)
  if (at === null) return { text, notes: null, stray: null }
  const value = host.getItem(notesKey(name))
  if (value !== null) {
    // A place the index does not give, or gives wrong, is found in the entry itself.
    const place =
      typeof at === 'number' && text.slice(at, at + 4) === 'null' ? at : findNotesPlace(text)
    if (place !== null) return { text, notes: { at: place, value }, stray: null }
  }
  console.warn(`[Store] The stored notes of a topic do not fit its entry: ${name}`)
  return { text, notes: null, stray: value }
}

const namesUnder = (host: HostStorage, prefix: string) =>
  (host.keys?.(prefix) ?? []).map((key) => key.slice(prefix.length))

function storedNames(host: HostStorage): StoredNames {
  return {
    entries: namesUnder(host, storageKeys.topicEntryPrefix),
    notes: namesUnder(host, storageKeys.topicNotesPrefix),
    heads: namesUnder(host, storageKeys.topicHeadPrefix),
  }
}

/**
 * The index as stored, or rebuilt from the entries where it is damaged or does not parse
 * (`rebuilt`; `failure` where its read threw the damage), or where entries stand without one
 * (a crash between its removal and its rewrite); null where there is none. A read that fails
 * for a cause that may pass is thrown: the order and the open topic are only in the index.
 * Without `keys` to list the entries an index that does not parse is a SyntaxError and a
 * damaged one is thrown.
 */
function loadIndex(
  host: HostStorage,
): { index: ReadIndex; text: string | null; rebuilt: boolean; failure: unknown } | null {
  let text: string | null
  try {
    text = host.getItem(storageKeys.topicIndex)
  } catch (failure) {
    if (!host.keys || !isDamage(failure)) throw failure
    console.warn('[Store] The stored library index does not read:', failure)
    return { index: rebuildIndex(null, storedNames(host)), text: null, rebuilt: true, failure }
  }
  if (text === null) {
    const entries = namesUnder(host, storageKeys.topicEntryPrefix)
    if (entries.length === 0 || host.getItem(storageKeys.topicStore) !== null) return null
    console.warn('[Store] Stored topics without an index: rebuilt from the entries')
    return { index: rebuildIndex(null, storedNames(host)), text, rebuilt: true, failure: null }
  }
  const index = parseIndex(text)
  if (index?.notesLost)
    for (const name of namesUnder(host, storageKeys.topicNotesPrefix)) index.findNotes.add(name)
  if (index) return { index, text, rebuilt: false, failure: null }
  if (!host.keys) throw new SyntaxError('The stored library index is damaged')
  console.warn('[Store] The stored library index is damaged: rebuilt from the entries')
  return { index: rebuildIndex(text, storedNames(host)), text, rebuilt: true, failure: null }
}

/**
 * The stored library as one text, as it would be stored whole: from the entries and the index
 * when they are there, else the single value under `storageKeys.topicStore`. Entries that do not
 * parse are taken as they are; missing ones, and ones that do not read, are left out. An index
 * that does not parse is rebuilt from the entries as a load rebuilds it (where the storage lists
 * its keys; else it is given as it is), so that a copy of the damaged library keeps the library.
 */
export function readLibraryText(host: HostStorage): string | null {
  let loaded: ReturnType<typeof loadIndex>
  try {
    loaded = loadIndex(host)
  } catch (error) {
    if (error instanceof SyntaxError) return host.getItem(storageKeys.topicIndex)
    throw error
  }
  if (!loaded) return host.getItem(storageKeys.topicStore)
  const { index } = loaded
  const texts: string[] = []
  for (const name of index.topics) {
    let entry: EntryRead | null
    try {
      entry = readEntry(host, index, name)
    } catch (error) {
      console.warn(`[Store] A stored topic does not read: ${name}`, error)
      continue
    }
    if (!entry) continue
    texts.push(joinTopicParts(entry))
    if (entry.stray !== null) texts.push(JSON.stringify(entry.stray))
  }
  return `${index.before}[${texts.join(',')}]${index.after}`
}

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

type TopicRead =
  | { kind: 'topic'; topic: unknown; entry: StoredEntry; missingHead: TopicHead | null }
  | { kind: 'missing' }
  | { kind: 'unreadable'; error: unknown; title: string | null }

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
  // Records read from their head: their bulky members still to come from their entry.
  const readFromHost = new WeakSet<object>()
  // Records of topics whose entry does not read whose change was refused already.
  const refused = new WeakSet<object>()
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
    }, retryDelays[retries++] ?? retryEvery)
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
        stored.indexKept = 'damaged'
        continue
      }
      const prefix = [storageKeys.topicEntryPrefix, storageKeys.topicNotesPrefix].find((p) =>
        key.startsWith(p),
      )
      if (key.startsWith(storageKeys.topicHeadPrefix)) {
        const name = key.slice(storageKeys.topicHeadPrefix.length)
        const entry = stored.entries.get(name)
        if (entry) stored.entries.set(name, { ...entry, head: 'damaged' })
        continue
      }
      if (prefix === undefined) continue
      const name = key.slice(prefix.length)
      const entry = stored.entries.get(name)
      if (!entry || stored.unreadable.has(name)) continue
      const title = isObject(entry.record) ? (entry.record as { title?: unknown }).title : null
      stored.unreadable.set(name, {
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
    stored.unreadable.set(name, {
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
      shownGone = stored.unreadable.delete(name) || shownGone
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

  // The topic of entry `name` from its head, its bulky members read from the entry on first use;
  // null where the head does not fit the index (the entry is then read whole). Throws where the
  // notes do not read.
  function readFromHead(
    index: ReadIndex,
    name: string,
    headText: string,
  ): { record: object; notesAt: number | null } | null {
    const found = parseHead(headText)
    const place = notesPlaceOf(index, name)
    if (!found || place === 'find') return null
    const { head, spans } = found
    let record: unknown
    try {
      record = JSON.parse(head.light)
    } catch {
      return null
    }
    if (!isObject(record) || Array.isArray(record)) return null
    const members = record as Record<string, unknown>
    for (const key of spans.keys())
      if (!Object.hasOwn(members, key) || members[key] !== 0) return null
    const at = place ?? undefined
    if (at !== undefined) {
      // Where the entry's `null` for the notes stands in the head's text.
      let lightAt = at
      for (const [start, end] of spans.values()) if (end <= at) lightAt -= end - start - 1
      const value = host.getItem(notesKey(name))
      if (value === null || head.light.slice(lightAt, lightAt + 4) !== 'null') return null
      if (members.notes !== null) return null
      members.notes = value
    }
    let text: string | null | undefined
    let whole: { value: Record<string, unknown> | null } | undefined
    // The entry as its head describes it, or null (damage: its members are then taken from the
    // entry parsed whole, as a load from before the heads would take them). A read that fails is
    // tried again at the next member.
    const entryText = () => {
      if (text !== undefined) return text
      let read: string | null
      try {
        read = host.getItem(entryKey(name))
      } catch (error) {
        if (!stored.unreadable.has(name))
          markUnreadable(name, error, {
            title: typeof members.title === 'string' ? members.title : null,
            notesAt: at,
            notesPlace: place,
            headListed: true,
            shown: true,
          })
        throw new LateReadFailure(messageOf(error))
      }
      const fits =
        read !== null && read.length === head.length && lightText(read, spans) === head.light
      text = fits ? read : null
      if (!fits) {
        console.warn(`[Store] A topic's entry does not fit its head: ${name}`)
        whole = { value: parsedRecord(read) }
      }
      return text
    }
    const reads = new Map<string, MemberRead>()
    for (const [key, [start, end]] of spans) {
      reads.set(key, () => {
        const entry = entryText()
        if (entry !== null) return JSON.parse(entry.slice(start, end))
        const value = whole?.value
        if (!value || !Object.hasOwn(value, key))
          throw new SyntaxError(`${key} is not in the entry`)
        return value[key]
      })
    }
    defineLateMembers(members, reads, options.check)
    readFromHost.add(members)
    return { record: members, notesAt: at ?? null }
  }

  // One topic of the index: from its head where that reads, else from its entry read whole.
  function readTopic(index: ReadIndex, name: string, listed: boolean): TopicRead {
    let headText: string | null = null
    let headFailed = false
    let headDamaged = false
    if (listed) {
      try {
        headText = host.getItem(headKey(name))
      } catch (error) {
        // Only a shortcut: the entry is read whole, and the head's bytes are left alone.
        console.warn(`[Store] The stored head of a topic does not read: ${name}`, error)
        headFailed = true
        headDamaged = isDamage(error)
      }
    }
    try {
      if (headText !== null) {
        const fromHead = readFromHead(index, name, headText)
        if (fromHead) {
          const entry: StoredEntry = { ...fromHead, head: 'listed' }
          return { kind: 'topic', topic: fromHead.record, entry, missingHead: null }
        }
      }
      if (listed && !headFailed)
        console.warn(`[Store] The stored head of a topic does not read: ${name}`)
      const read = readEntry(host, index, name)
      if (read === null) {
        console.warn(`[Store] The stored library lists a topic it does not hold: ${name}`)
        return { kind: 'missing' }
      }
      const { text, notes } = read
      let topic: unknown
      const spans = findLateMembers(text, lateTopicMembers, lateMinLength)
      try {
        topic = parseWithLateMembers(text, spans, options.check)
      } catch {
        // Left as text for the store's repair to see; the whole text is kept before it.
        topic = text
      }
      // Not for an entry that holds its notes (its head would hold them too), nor a damaged one.
      const notesInline = typeof (topic as { notes?: unknown } | null)?.notes === 'string' && !notes
      const head = spans && isObject(topic) && !notesInline ? headOf(text, spans) : null
      let notesAt: number | null = null
      if (isObject(topic)) {
        if (notes && !Array.isArray(topic)) {
          ;(topic as { notes?: unknown }).notes = notes.value
          rememberTopicParts(topic, { text, notes })
          notesAt = notes.at
        } else rememberTopicText(topic, text)
      }
      const headState = headDamaged ? 'damaged' : headFailed ? 'kept' : listed ? 'stale' : 'none'
      const entry: StoredEntry = { record: topic, notesAt, head: headState }
      return { kind: 'topic', topic, entry, missingHead: headFailed ? null : head }
    } catch (error) {
      return { kind: 'unreadable', error, title: headTitle(headText) }
    }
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

  function readEntries(loaded: NonNullable<ReturnType<typeof loadIndex>>): StorageValue<S> {
    const { index } = loaded
    const topics: unknown[] = []
    const listedHeads = new Set(index.heads)
    // Entries read whole that would have a head: from before the heads, or written without one.
    const missing: [string, TopicHead][] = []
    const order: string[] = []
    // Entries the index does not list (written while it could not be): no topic is left unseen.
    const listedNames = new Set(index.topics)
    const unlisted = loaded.rebuilt
      ? []
      : namesUnder(host, storageKeys.topicEntryPrefix).filter((name) => !listedNames.has(name))
    if (unlisted.length) {
      console.warn('[Store] Stored topics the index does not list:', unlisted)
      const notes = new Set(namesUnder(host, storageKeys.topicNotesPrefix))
      for (const name of unlisted) if (notes.has(name)) index.findNotes.add(name)
    }
    for (const name of [...index.topics, ...unlisted]) {
      const listed = listedHeads.has(name)
      const read = readTopic(index, name, listed)
      if (read.kind === 'missing') continue
      order.push(name)
      if (read.kind === 'unreadable') {
        const notesAt = Object.hasOwn(index.notes, name)
          ? index.notes[name]
          : index.findNotes.has(name)
            ? index.rawNotes?.[name]
            : undefined
        stored.unreadable.set(name, {
          title: read.title,
          message: messageOf(read.error),
          damaged: isDamage(read.error),
          notesAt,
          notesPlace: notesPlaceOf(index, name),
          headListed: listed,
          shown: false,
        })
        console.warn(`[Store] A stored topic does not read: ${name}`, read.error)
        continue
      }
      if (read.missingHead) missing.push([name, read.missingHead])
      topics.push(read.topic)
      stored.entries.set(name, read.entry)
    }
    stored.topics = order
    stored.index = loaded.text
    if (loaded.failure !== null) stored.indexKept = 'damaged'
    if (loaded.rebuilt && loaded.failure === null) options.onDamage?.()
    if (missing.length && !loaded.rebuilt) writeHeads(index, missing)
    const record = JSON.parse(`${index.before}[]${index.after}`) as { state: { topics?: unknown } }
    record.state.topics = topics
    return record as StorageValue<S>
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
          if (isDamage(error)) stored.unreadable.set(name, { ...entry, damaged: true })
          continue
        }
      }
      const read = readTopic(indexOfOne(name, entry.notesPlace), name, entry.headListed)
      if (read.kind === 'unreadable') {
        if (isDamage(read.error))
          stored.unreadable.set(name, { ...entry, damaged: true, message: messageOf(read.error) })
        continue
      }
      stored.unreadable.delete(name)
      if (read.kind === 'missing') continue
      stored.entries.set(name, read.entry)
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
      value = readStored()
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

  function readStored(): StorageValue<S> | null {
    const loaded = loadIndex(host)
    if (loaded) return readEntries(loaded)
    let text: string | null = null
    try {
      text = host.getItem(storageKeys.topicStore)
    } catch (error) {
      // A read that may pass fails the load, which is tried again.
      if (!isDamage(error)) throw error
      // Never removed nor written over while it does not read; the next start reads it again.
      console.warn('[Store] The stored library does not read:', error)
      stored.singleKept = true
      stored.singleValue = true
    }
    if (text !== null) stored.singleValue = true
    return text === null ? null : (JSON.parse(text) as StorageValue<S>)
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
