// Loading the library from the host's storage: the index (or the one value from before the
// entries), each entry from its head where that reads, its bulky members read late, and the
// record of what is on disk. The one notes-place rule and the one rule of what a head stands
// for in reading live here; the storage (libraryStorage.ts) owns the writes and the retries.
import type { StorageValue } from 'zustand/middleware'
import { type HostStorage, isStorageDamage } from './hostStorage'
import { storageKeys } from './keys'
import {
  defineLateMembers,
  findLateMembers,
  LateReadFailure,
  lightText,
  type MemberCheck,
  type MemberRead,
  parseWithLateMembers,
} from './lazyMembers'
import {
  findNotesPlace,
  parseIndex,
  type ReadIndex,
  rebuildIndex,
  type StoredNames,
} from './libraryIndex'
import { joinTopicParts, rememberTopicParts, rememberTopicText } from './libraryText'
import { entryKey, headKey, notesKey } from './libraryWritePlan'
import {
  emptyStoredLibrary,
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

/** What a load reads with, and whom it tells of a member read late whose entry does not read. */
export interface LoadContext {
  host: HostStorage
  /** What each member read late becomes (the library's repair). */
  check?: MemberCheck
  /** Records read from their head: their bulky members still to come from their entry. */
  lateRecords: WeakSet<object>
  /** Whether entry `name` is known not to read now: a late failure is told once. */
  isUnreadable: (name: string) => boolean
  /** A member read late found its entry does not read: its topic is kept out of every write. */
  onLateFailure: (
    name: string,
    error: unknown,
    entry: Omit<UnreadableEntry, 'message' | 'damaged'>,
  ) => void
}

/** A load's outcome. */
export interface LibraryLoad<S> {
  stored: StoredLibrary
  value: StorageValue<S> | null
  /** Entries read whole that would have a head: the next start reads these heads instead. */
  missingHeads: [string, TopicHead][]
  /** The index read (or rebuilt), null for none. */
  index: ReadIndex | null
  /** The index did not parse and was rebuilt from the entries: a copy of the damage is kept. */
  damageRebuilt: boolean
}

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
export function notesPlaceOf(index: ReadIndex, name: string): NotesPlace {
  if (index.findNotes.has(name)) return 'find'
  return Object.hasOwn(index.notes, name) ? (index.notes[name] ?? null) : null
}

// An index of entry `name` alone, its notes at `place`: what a read again of one entry goes by.
export const indexOfOne = (name: string, place: NotesPlace): ReadIndex => ({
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

export type TopicRead =
  | { kind: 'topic'; topic: unknown; entry: StoredEntry; missingHead: TopicHead | null }
  | { kind: 'missing' }
  | { kind: 'unreadable'; error: unknown; title: string | null }

// The topic of entry `name` from its head, its bulky members read from the entry on first use;
// null where the head does not fit the index (the entry is then read whole). Throws where the
// notes do not read.
function readFromHead(
  ctx: LoadContext,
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
    const value = ctx.host.getItem(notesKey(name))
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
      read = ctx.host.getItem(entryKey(name))
    } catch (error) {
      if (!ctx.isUnreadable(name))
        ctx.onLateFailure(name, error, {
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
      if (!value || !Object.hasOwn(value, key)) throw new SyntaxError(`${key} is not in the entry`)
      return value[key]
    })
  }
  defineLateMembers(members, reads, ctx.check)
  ctx.lateRecords.add(members)
  return { record: members, notesAt: at ?? null }
}

// One topic of the index: from its head where that reads, else from its entry read whole.
export function readTopic(
  ctx: LoadContext,
  index: ReadIndex,
  name: string,
  listed: boolean,
): TopicRead {
  let headText: string | null = null
  let headFailed = false
  let headDamaged = false
  if (listed) {
    try {
      headText = ctx.host.getItem(headKey(name))
    } catch (error) {
      // Only a shortcut: the entry is read whole, and the head's bytes are left alone.
      console.warn(`[Store] The stored head of a topic does not read: ${name}`, error)
      headFailed = true
      headDamaged = isDamage(error)
    }
  }
  try {
    if (headText !== null) {
      const fromHead = readFromHead(ctx, index, name, headText)
      if (fromHead) {
        const entry: StoredEntry = { ...fromHead, head: 'listed' }
        return { kind: 'topic', topic: fromHead.record, entry, missingHead: null }
      }
    }
    if (listed && !headFailed)
      console.warn(`[Store] The stored head of a topic does not read: ${name}`)
    const read = readEntry(ctx.host, index, name)
    if (read === null) {
      console.warn(`[Store] The stored library lists a topic it does not hold: ${name}`)
      return { kind: 'missing' }
    }
    const { text, notes } = read
    let topic: unknown
    const spans = findLateMembers(text, lateTopicMembers, lateMinLength)
    try {
      topic = parseWithLateMembers(text, spans, ctx.check)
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

function readEntries<S>(
  ctx: LoadContext,
  loaded: NonNullable<ReturnType<typeof loadIndex>>,
  stored: StoredLibrary,
): { value: StorageValue<S>; missingHeads: [string, TopicHead][] } {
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
    : namesUnder(ctx.host, storageKeys.topicEntryPrefix).filter((name) => !listedNames.has(name))
  if (unlisted.length) {
    console.warn('[Store] Stored topics the index does not list:', unlisted)
    const notes = new Set(namesUnder(ctx.host, storageKeys.topicNotesPrefix))
    for (const name of unlisted) if (notes.has(name)) index.findNotes.add(name)
  }
  for (const name of [...index.topics, ...unlisted]) {
    const listed = listedHeads.has(name)
    const read = readTopic(ctx, index, name, listed)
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
  const record = JSON.parse(`${index.before}[]${index.after}`) as { state: { topics?: unknown } }
  record.state.topics = topics
  return { value: record as StorageValue<S>, missingHeads: loaded.rebuilt ? [] : missing }
}

/**
 * The library as stored: the record of what is on disk and the value. Throws where a read it
 * makes fails for a cause that may pass (the caller tries again), and a SyntaxError where an index
 * that says no library cannot be rebuilt (no `keys`).
 */
export function loadLibrary<S>(ctx: LoadContext): LibraryLoad<S> {
  const stored = emptyStoredLibrary()
  const loaded = loadIndex(ctx.host)
  if (loaded) {
    const { value, missingHeads } = readEntries<S>(ctx, loaded, stored)
    const index = loaded.index
    return {
      stored,
      value,
      missingHeads,
      index,
      damageRebuilt: loaded.rebuilt && loaded.failure === null,
    }
  }
  let text: string | null = null
  try {
    text = ctx.host.getItem(storageKeys.topicStore)
  } catch (error) {
    // A read that may pass fails the load, which is tried again.
    if (!isDamage(error)) throw error
    // Never removed nor written over while it does not read; the next start reads it again.
    console.warn('[Store] The stored library does not read:', error)
    stored.singleKept = true
    stored.singleValue = true
  }
  if (text !== null) stored.singleValue = true
  const value = text === null ? null : (JSON.parse(text) as StorageValue<S>)
  return { stored, value, missingHeads: [], index: null, damageRebuilt: false }
}
