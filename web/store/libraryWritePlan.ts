// What one change of the library writes, computed from the record of what is on disk and the
// value the store hands over, without touching the storage: the keys to write or remove, and the
// record as it stands once the storage accepted them all. The storage carries the plan out in
// one go (one transaction) and takes the record only then.
import type { StorageValue } from 'zustand/middleware'
import { storageKeys } from './keys'
import { type LibraryPieces, libraryPieces, memberSpansOf, splitTopic } from './libraryText'
import { draftOf, placeUnreadable, type StoredEntry, type StoredLibrary } from './storedLibrary'
import { headOf } from './topicHeads'

export const entryKey = (name: string) => storageKeys.topicEntryPrefix + name
export const notesKey = (name: string) => storageKeys.topicNotesPrefix + name
export const headKey = (name: string) => storageKeys.topicHeadPrefix + name

const isObject = (value: unknown): value is object => typeof value === 'object' && value !== null

/**
 * One key of a plan: a text to store, a removal (`value` null), or a topic's notes, which the
 * storage writes as the pieces the page built them of where it knows them.
 */
export type WriteOp =
  | { key: string; value: string | null }
  | { key: string; notes: { name: string; topicId: unknown; text: string } }

/** What one change writes, and what is on disk once it was accepted. */
export interface WritePlan {
  ops: WriteOp[]
  next: StoredLibrary
  /** The failure text of a topic that does not read whose change is refused now, or null. */
  refusal: string | null
  /** The records refused now: each is refused once. */
  refusedRecords: object[]
  /** Entries the change removes. */
  removed: string[]
  /** Entries whose notes are no longer stored apart. */
  notesGone: string[]
  /**
   * The index to write in a task of its own once its damaged row is set aside (the host cannot
   * write over it, and a removal and a write of one key in one batch are one write); else null.
   */
  indexAfterSetAside: string | null
}

// Entries are named after their topic's id; a topic without one, or a second topic with the same
// id (or one of an entry that does not read), gets a name by position, so every topic has an
// entry of its own.
function entryNames(topics: readonly unknown[], taken: ReadonlySet<string>): string[] {
  const used = new Set(taken)
  return topics.map((topic, position) => {
    const id = isObject(topic) ? (topic as { id?: unknown }).id : null
    const base = typeof id === 'string' && id !== '' ? id : `#${position}`
    let name = base
    for (let n = 2; used.has(name); n++) name = `${base}#${n}`
    used.add(name)
    return name
  })
}

// Entries that do not read and that the page does not show: they keep their names and places.
const hiddenOf = (stored: StoredLibrary) =>
  new Set([...stored.unreadable].flatMap(([name, entry]) => (entry.shown ? [] : [name])))

/**
 * The records of `stored` a change to `value` writes over or removes: each must have read what
 * it still reads late before its entry goes.
 */
export function replacedRecords<S>(stored: StoredLibrary, value: StorageValue<S>) {
  const pieces = libraryPieces(value)
  const names = pieces ? entryNames(pieces.topics, hiddenOf(stored)) : []
  const replaced: unknown[] = []
  const removed: unknown[] = []
  pieces?.topics.forEach((topic, position) => {
    const was = stored.entries.get(names[position] as string)
    if (was && was.record !== topic) replaced.push(was.record)
  })
  const kept = new Set(names)
  for (const [name, entry] of stored.entries) if (!kept.has(name)) removed.push(entry.record)
  return { replaced, removed }
}

/**
 * The index text for the topic list `names`, with what is stored of each entry: the notes place
 * and the head as the entry was written, or, for one that does not read, as the index had them.
 */
export function indexFor(
  before: string,
  after: string,
  names: readonly string[],
  next: StoredLibrary,
) {
  const notes: Record<string, unknown> = {}
  const heads: string[] = []
  for (const name of names) {
    const entry = next.entries.get(name)
    const unreadable = next.unreadable.get(name)
    const at = unreadable ? unreadable.notesAt : entry?.notesAt
    if (at !== null && at !== undefined) notes[name] = at
    if (unreadable ? unreadable.headListed : headListed(entry?.head)) heads.push(name)
  }
  return JSON.stringify({ before, after, topics: names, notes, heads })
}

const headListed = (head: StoredEntry['head'] | undefined) =>
  head === 'listed' || head === 'kept' || head === 'damaged'

// The one head rule: a head is a shortcut to its entry, so one that did not read keeps its bytes
// (unlisted once the entry changed), one known damaged is removed (the host sets its row aside)
// and never written over, and otherwise the entry's text has the head it gives, or none.
function headStep(
  name: string,
  was: StoredEntry['head'],
  head: unknown,
  ops: WriteOp[],
): StoredEntry['head'] {
  if (was === 'damaged') {
    ops.push({ key: headKey(name), value: null })
    return 'none'
  }
  if (was === 'kept' || was === 'dropped') return 'dropped'
  if (head) {
    ops.push({ key: headKey(name), value: JSON.stringify(head) })
    return 'listed'
  }
  if (was !== 'none') ops.push({ key: headKey(name), value: null })
  return 'none'
}

// The keys of one topic's entry that a change writes, and the entry as stored after.
function topicStep(name: string, topic: unknown, was: StoredEntry | undefined, ops: WriteOp[]) {
  const { text, notes } = splitTopic(topic)
  let notesAt: number | null = null
  if (notes) {
    // The page hands over the text it holds, not a serialisation.
    const topicId = (topic as { id?: unknown }).id
    ops.push({ key: notesKey(name), notes: { name, topicId, text: notes.value } })
    notesAt = notes.at
  } else if (was?.notesAt !== null && was?.notesAt !== undefined)
    ops.push({ key: notesKey(name), value: null })
  ops.push({ key: entryKey(name), value: text })
  const head = isObject(topic) ? headOf(text, memberSpansOf(topic)) : null
  const entry: StoredEntry = {
    record: topic,
    notesAt,
    head: headStep(name, was?.head ?? 'none', head, ops),
  }
  return entry
}

// The keys of an entry whose topic is gone.
function removalOf(name: string, entry: StoredEntry): WriteOp[] {
  const ops: WriteOp[] = [{ key: entryKey(name), value: null }]
  if (entry.notesAt !== null) ops.push({ key: notesKey(name), value: null })
  if (entry.head === 'stale' || entry.head === 'listed' || entry.head === 'damaged')
    ops.push({ key: headKey(name), value: null })
  return ops
}

// The index and the one value from before the entries, for a library with a topic list.
function indexStep(
  stored: StoredLibrary,
  next: StoredLibrary,
  pieces: LibraryPieces,
  names: readonly string[],
  hidden: ReadonlySet<string>,
  ops: WriteOp[],
): string | null {
  const topics = placeUnreadable(names, stored.topics, hidden)
  const index = indexFor(pieces.before, pieces.after, topics, next)
  next.topics = topics
  let afterSetAside: string | null = null
  if (stored.indexKept === 'damaged') {
    ops.push({ key: storageKeys.topicIndex, value: null })
    next.index = null
    next.indexKept = 'settingAside'
  }
  if (next.indexKept === 'settingAside') afterSetAside = index
  else if (index !== stored.index) {
    ops.push({ key: storageKeys.topicIndex, value: index })
    next.index = index
  }
  if (stored.singleValue && !stored.singleKept) {
    ops.push({ key: storageKeys.topicStore, value: null })
    next.singleValue = false
  }
  return afterSetAside
}

/**
 * The plan of writing `value` over what `stored` says is on disk. A topic whose entry does not
 * read stays as it is stored: a change of it is refused once per record (`refusedBefore` tells
 * which were), so that nothing shows it as saved.
 */
export function planWrite<S>(
  stored: StoredLibrary,
  value: StorageValue<S>,
  refusedBefore: (record: object) => boolean,
): WritePlan {
  const ops: WriteOp[] = []
  const next = draftOf(stored)
  const plan: WritePlan = {
    ops,
    next,
    refusal: null,
    refusedRecords: [],
    removed: [],
    notesGone: [],
    indexAfterSetAside: null,
  }
  const pieces = libraryPieces(value)
  const hidden = hiddenOf(stored)
  const names = pieces ? entryNames(pieces.topics, hidden) : []
  pieces?.topics.forEach((topic, position) => {
    const name = names[position] as string
    const was = next.entries.get(name)
    if (was && was.record === topic) return
    const unreadable = stored.unreadable.get(name)
    if (unreadable) {
      if (isObject(topic) && !refusedBefore(topic)) {
        plan.refusedRecords.push(topic)
        plan.refusal ??= unreadable.message
      }
      return
    }
    const entry = topicStep(name, topic, was, ops)
    if (entry.notesAt === null) plan.notesGone.push(name)
    next.entries.set(name, entry)
  })
  const kept = new Set(names)
  for (const [name, entry] of stored.entries) {
    if (kept.has(name)) continue
    ops.push(...removalOf(name, entry))
    next.entries.delete(name)
    plan.removed.push(name)
  }
  if (pieces) plan.indexAfterSetAside = indexStep(stored, next, pieces, names, hidden, ops)
  else {
    // A record without a topic list is kept whole, as it came.
    ops.push({ key: storageKeys.topicStore, value: JSON.stringify(value) })
    next.singleValue = true
    if (stored.index !== null) ops.push({ key: storageKeys.topicIndex, value: null })
    next.index = null
  }
  return plan
}

/** The keys removing the whole library writes: every entry, the index, the one value. */
export function planRemoval(stored: StoredLibrary): WriteOp[] {
  const ops = [...stored.entries].flatMap(([name, entry]) => removalOf(name, entry))
  ops.push({ key: storageKeys.topicIndex, value: null })
  if (!stored.singleKept) ops.push({ key: storageKeys.topicStore, value: null })
  return ops
}
