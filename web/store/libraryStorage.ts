import type { PersistStorage, StorageValue } from 'zustand/middleware'
import { storageKeys } from './keys'
import {
  defineLateMembers,
  findLateMembers,
  hasPending,
  isLate,
  type LateKeys,
  lightText,
  type MemberRead,
  type MemberSpans,
  parseWithLateMembers,
  settle,
} from './lazyMembers'
import {
  joinTopicParts,
  libraryPieces,
  memberSpansOf,
  rememberTopicParts,
  rememberTopicText,
  splitTopic,
} from './libraryText'
import { notesPiecesKeeper } from './notesPieces'

/** The synchronous storage the host gives our top frame, limited only by the disk. */
export interface HostStorage {
  getItem: (key: string) => string | null
  setItem: (key: string, value: string) => void
  /** `setItem` of `pieces` joined, without the page ever making them one string. */
  setItemPieces?: (key: string, pieces: readonly string[]) => void
  removeItem: (key: string) => void
  /** The stored keys that begin with `prefix` (changes not on disk yet included), sorted. */
  keys?: (prefix: string) => string[]
  /**
   * The failure text while changes the host accepted are held after a failed write (they are
   * retried); null once everything held is on disk. The window hears
   * `hostStorageWriteEvent` whenever it changes.
   */
  writeFailure?: () => string | null
}

/** Dispatched on the window, detail `{ failure: string | null }`, when `writeFailure()` changes. */
export const hostStorageWriteEvent = 'orvanta-storage-write'

/** The `name` of the Error a host read throws for a value damaged on disk. */
export const storageDamagedErrorName = 'StorageDamagedError'

declare global {
  interface Window {
    __ORVANTA_STORAGE__?: HostStorage
  }
}

/**
 * What the host's storage holds under `storageKeys.topicIndex`: the library record's text cut
 * around its topic list, the names of the topic entries in the list's order, and for each entry
 * whose notes are stored apart, where in its text the notes go (`notes`; absent in libraries
 * stored before the notes were kept apart).
 */
interface LibraryIndex {
  before: string
  after: string
  topics: string[]
  notes?: Record<string, number>
  /** The entries with a head (`TopicHead`); absent in libraries stored before the heads. */
  heads?: string[]
}

/**
 * What the host's storage holds under `storageKeys.topicHeadPrefix` + an entry's name, written
 * with the entry in one change: the entry text's length, where its bulky members lie in it, and
 * the entry text with each of them written as `0`. A start reads the heads only; an entry is read
 * when one of its bulky members is first read (the open topic's at the first render, the others
 * after the first paint).
 */
interface TopicHead {
  length: number
  late: [key: string, start: number, end: number][]
  light: string
}

const entryKey = (name: string) => storageKeys.topicEntryPrefix + name
const notesKey = (name: string) => storageKeys.topicNotesPrefix + name
const headKey = (name: string) => storageKeys.topicHeadPrefix + name

// A topic's bulky members, parsed when first read (lazyMembers.ts): at start only the open topic
// shows them. Each is taken late only when its first character shows the type the repair wants.
const firstIs =
  (code: number) =>
  (first: number): boolean =>
    first === code
const lateMinLength = 1024
const lateTopicMembers: LateKeys = new Map([
  ['transcripts', firstIs(0x5b)],
  ['transcriptChunks', firstIs(0x5b)],
  ['mindmap', firstIs(0x7b)],
  ['contextDigest', firstIs(0x7b)],
  ['outline', firstIs(0x22)],
])

const isOffset = (value: unknown) => Number.isSafeInteger(value) && (value as number) >= 0

function parseIndex(text: string): LibraryIndex {
  const index = JSON.parse(text) as Partial<LibraryIndex> | null
  if (
    typeof index?.before !== 'string' ||
    typeof index.after !== 'string' ||
    !Array.isArray(index.topics) ||
    !index.topics.every((name) => typeof name === 'string') ||
    (index.notes !== undefined &&
      (typeof index.notes !== 'object' ||
        index.notes === null ||
        !Object.values(index.notes).every(isOffset))) ||
    (index.heads !== undefined &&
      (!Array.isArray(index.heads) || !index.heads.every((name) => typeof name === 'string')))
  )
    throw new SyntaxError('The stored library index is damaged')
  return index as LibraryIndex
}

// The head of an entry text that `spans` describes, or null when it has no bulky member.
function headOf(text: string, spans: MemberSpans | undefined): TopicHead | null {
  if (!spans) return null
  const late = new Map<string, readonly [number, number]>()
  for (const [key, [start, end]] of spans) {
    // The rule loading applies to a whole entry text (findLateMembers), so both read alike.
    if (isLate(lateTopicMembers, lateMinLength, key, text, start, end)) late.set(key, [start, end])
  }
  if (late.size === 0) return null
  return {
    length: text.length,
    late: [...late].map(([key, [start, end]]) => [key, start, end]),
    light: lightText(text, late),
  }
}

// The record a text holds, or null where it holds none or does not parse.
function parsedRecord(text: string | null): Record<string, unknown> | null {
  if (text === null) return null
  try {
    const value = JSON.parse(text) as unknown
    return typeof value === 'object' && value !== null && !Array.isArray(value)
      ? (value as Record<string, unknown>)
      : null
  } catch {
    return null
  }
}

// A stored head, or null where it is missing or not of its shape (the entry is then read whole).
function readHead(text: string | null): { head: TopicHead; spans: MemberSpans } | null {
  if (text === null) return null
  try {
    const head = JSON.parse(text) as Partial<TopicHead> | null
    if (!head || !isOffset(head.length) || typeof head.light !== 'string') return null
    const length = head.length as number
    if (!Array.isArray(head.late) || head.late.length === 0) return null
    const spans = new Map<string, readonly [number, number]>()
    let from = 0
    for (const item of head.late as unknown[]) {
      if (!Array.isArray(item) || item.length !== 3) return null
      const [key, start, end] = item as unknown[]
      if (typeof key !== 'string' || !lateTopicMembers.has(key) || spans.has(key)) return null
      if (!isOffset(start) || !isOffset(end)) return null
      if ((start as number) < from || (end as number) <= (start as number)) return null
      if ((end as number) > length) return null
      spans.set(key, [start as number, end as number])
      from = end as number
    }
    return { head: head as TopicHead, spans }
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

function readEntry(host: HostStorage, index: LibraryIndex, name: string): EntryRead | null {
  const text = host.getItem(entryKey(name))
  if (text === null) return null
  const at = index.notes && Object.hasOwn(index.notes, name) ? index.notes[name] : undefined
  if (at === undefined) return { text, notes: null, stray: null }
  const value = host.getItem(notesKey(name))
  if (value !== null && text.slice(at, at + 4) === 'null')
    return { text, notes: { at, value }, stray: null }
  console.warn(`[Store] The stored notes of a topic do not fit its entry: ${name}`)
  return { text, notes: null, stray: value }
}

// Entries are named after their topic's id; a topic without one, or a second topic with the same
// id, gets a name by position, so every topic has an entry of its own.
function entryNames(topics: readonly unknown[]): string[] {
  const used = new Set<string>()
  return topics.map((topic, position) => {
    const id = typeof topic === 'object' && topic !== null ? (topic as { id?: unknown }).id : null
    const base = typeof id === 'string' && id !== '' ? id : `#${position}`
    let name = base
    for (let n = 2; used.has(name); n++) name = `${base}#${n}`
    used.add(name)
    return name
  })
}

/**
 * The stored library as one text, as it would be stored whole: from the entries and the index
 * when they are there, else the single value under `storageKeys.topicStore`. Entries that do not
 * parse are taken as they are; missing ones are left out. An index that does not parse is given
 * as it is, so that a copy of the damaged library keeps it.
 */
export function readLibraryText(host: HostStorage): string | null {
  const indexText = host.getItem(storageKeys.topicIndex)
  if (indexText === null) return host.getItem(storageKeys.topicStore)
  let index: LibraryIndex
  try {
    index = parseIndex(indexText)
  } catch {
    return indexText
  }
  const texts: string[] = []
  for (const name of index.topics) {
    const entry = readEntry(host, index, name)
    if (!entry) continue
    texts.push(joinTopicParts(entry))
    if (entry.stray !== null) texts.push(JSON.stringify(entry.stray))
  }
  return `${index.before}[${texts.join(',')}]${index.after}`
}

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
 */
export function createLibraryStorage<S>(host: HostStorage): PersistStorage<S> {
  // The entries as stored now: name -> the topic record whose text is there.
  const stored = new Map<string, unknown>()
  // The entries whose notes are stored apart, and where in the entry's text they go.
  const notesKept = new Set<string>()
  const notesAt = new Map<string, number>()
  let storedIndex: string | null = null
  let singleValue = false
  // Notes texts built of blocks, written as those blocks (notesPieces.ts).
  const notesPieces = notesPiecesKeeper()
  // The entries whose head may be stored, and those whose head is that of the entry stored now.
  const headKeys = new Set<string>()
  const headsListed = new Set<string>()
  // Records read from their head: their bulky members still to come from their entry.
  const readFromHost = new WeakSet<object>()

  // A record read from its head reads its entry when a bulky member is first read: that happens
  // before its entry is written over or removed.
  function settleFromHost(record: unknown) {
    if (
      typeof record === 'object' &&
      record !== null &&
      readFromHost.has(record) &&
      hasPending(record)
    )
      settle(record)
  }

  // Every piece is handed over even when one call throws (a write refused earlier), so the
  // host's transaction stays whole; the first refusal is thrown at the end.
  function write(value: StorageValue<S>) {
    let failure: { error: unknown } | null = null
    const attempt = (call: () => void) => {
      try {
        call()
      } catch (error) {
        failure ??= { error }
      }
    }
    const pieces = libraryPieces(value)
    const names = pieces ? entryNames(pieces.topics) : []
    pieces?.topics.forEach((topic, position) => {
      const name = names[position] as string
      if (stored.has(name) && stored.get(name) === topic) return
      settleFromHost(stored.get(name))
      const { text, notes } = splitTopic(topic)
      if (notes) {
        // Written with every change of their topic, changed or not: the host tells a failed write
        // only to the next write of the same key, and a failed notes write must reach the page
        // at the topic's next change as before (a disk full, then freed, would otherwise keep the
        // old notes on disk for good). The page hands over the text it holds, not a serialisation,
        // and a text built of blocks as those blocks.
        const pieces = host.setItemPieces
          ? notesPieces.piecesOf(name, (topic as { id?: unknown }).id, notes.value)
          : null
        attempt(() =>
          pieces && host.setItemPieces
            ? host.setItemPieces(notesKey(name), pieces)
            : host.setItem(notesKey(name), notes.value),
        )
        notesKept.add(name)
        notesAt.set(name, notes.at)
      } else {
        dropNotes(name, attempt)
      }
      attempt(() => host.setItem(entryKey(name), text))
      const head =
        typeof topic === 'object' && topic !== null ? headOf(text, memberSpansOf(topic)) : null
      if (head) {
        attempt(() => host.setItem(headKey(name), JSON.stringify(head)))
        headKeys.add(name)
        headsListed.add(name)
      } else dropHead(name, attempt)
      stored.set(name, topic)
    })
    const kept = new Set(names)
    for (const name of [...stored.keys()]) {
      if (kept.has(name)) continue
      settleFromHost(stored.get(name))
      attempt(() => host.removeItem(entryKey(name)))
      dropNotes(name, attempt)
      dropHead(name, attempt)
      stored.delete(name)
    }
    if (pieces) {
      const { before, after } = pieces
      const notes = Object.fromEntries(
        names.flatMap((n) => (notesAt.has(n) ? [[n, notesAt.get(n)]] : [])),
      )
      const heads = names.filter((n) => headsListed.has(n))
      const index = JSON.stringify({ before, after, topics: names, notes, heads })
      if (index !== storedIndex) attempt(() => host.setItem(storageKeys.topicIndex, index))
      storedIndex = index
      if (singleValue) attempt(() => host.removeItem(storageKeys.topicStore))
      singleValue = false
    } else {
      // A record without a topic list is kept whole, as it came.
      attempt(() => host.setItem(storageKeys.topicStore, JSON.stringify(value)))
      singleValue = true
      if (storedIndex !== null) attempt(() => host.removeItem(storageKeys.topicIndex))
      storedIndex = null
    }
    if (failure) throw (failure as { error: unknown }).error
  }

  function dropNotes(name: string, attempt: (call: () => void) => void) {
    notesPieces.forget(name)
    if (!notesKept.has(name)) return
    attempt(() => host.removeItem(notesKey(name)))
    notesKept.delete(name)
    notesAt.delete(name)
  }

  function dropHead(name: string, attempt: (call: () => void) => void) {
    headsListed.delete(name)
    if (!headKeys.has(name)) return
    attempt(() => host.removeItem(headKey(name)))
    headKeys.delete(name)
  }

  // The topic of entry `name` from its head, its bulky members read from the entry on first use;
  // null where the head is missing or does not fit the index (the entry is then read whole).
  function readFromHead(index: LibraryIndex, name: string): object | null {
    const found = readHead(host.getItem(headKey(name)))
    if (!found) return null
    const { head, spans } = found
    let record: unknown
    try {
      record = JSON.parse(head.light)
    } catch {
      return null
    }
    if (typeof record !== 'object' || record === null || Array.isArray(record)) return null
    const members = record as Record<string, unknown>
    for (const key of spans.keys())
      if (!Object.hasOwn(members, key) || members[key] !== 0) return null
    const at = index.notes && Object.hasOwn(index.notes, name) ? index.notes[name] : undefined
    if (at !== undefined) {
      // Where the entry's `null` for the notes stands in the head's text.
      let lightAt = at
      for (const [start, end] of spans.values()) if (end <= at) lightAt -= end - start - 1
      const value = host.getItem(notesKey(name))
      if (value === null || head.light.slice(lightAt, lightAt + 4) !== 'null') return null
      if (members.notes !== null) return null
      members.notes = value
      notesKept.add(name)
      notesAt.set(name, at)
    }
    let text: string | null | undefined
    let whole: { value: Record<string, unknown> | null } | undefined
    // The entry as its head describes it, or null (damage: its members are then taken from the
    // entry parsed whole, as a load from before the heads would take them).
    const entryText = () => {
      if (text !== undefined) return text
      const read = host.getItem(entryKey(name))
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
    defineLateMembers(members, reads)
    readFromHost.add(members)
    headKeys.add(name)
    headsListed.add(name)
    return members
  }

  // Writes the heads the next start reads in place of their entries, and the index listing them,
  // changing nothing else; gives the index text now stored. A head is only a shortcut: a write
  // that is refused is left to the topic's next change.
  function writeHeads(indexText: string, heads: [string, TopicHead][]): string {
    try {
      for (const [name, head] of heads) {
        host.setItem(headKey(name), JSON.stringify(head))
        headKeys.add(name)
        headsListed.add(name)
      }
      const index = JSON.parse(indexText) as LibraryIndex
      index.heads = index.topics.filter((name) => headsListed.has(name))
      const text = JSON.stringify(index)
      host.setItem(storageKeys.topicIndex, text)
      return text
    } catch (error) {
      console.warn('[Store] The heads of the stored topics were not written:', error)
      return indexText
    }
  }

  function readEntries(indexText: string): StorageValue<S> {
    const index = parseIndex(indexText)
    const topics: unknown[] = []
    const heads = new Set(index.heads)
    // Entries read whole that would have a head: from before the heads, or written without one.
    const missing: [string, TopicHead][] = []
    for (const name of index.topics) {
      if (heads.has(name)) {
        // A listed head that does not read is removed at its topic's next change.
        headKeys.add(name)
        const topic = readFromHead(index, name)
        if (topic) {
          topics.push(topic)
          stored.set(name, topic)
          continue
        }
        console.warn(`[Store] The stored head of a topic does not read: ${name}`)
      }
      const entry = readEntry(host, index, name)
      if (entry === null) {
        console.warn(`[Store] The stored library lists a topic it does not hold: ${name}`)
        continue
      }
      const { text, notes } = entry
      let topic: unknown
      const spans = findLateMembers(text, lateTopicMembers, lateMinLength)
      try {
        topic = parseWithLateMembers(text, spans)
      } catch {
        // Left as text for the store's repair to see; the whole text is kept before it.
        topic = text
      }
      // Not for an entry that holds its notes (its head would hold them too), nor a damaged one.
      const notesInline = typeof (topic as { notes?: unknown } | null)?.notes === 'string' && !notes
      const head = spans && typeof topic === 'object' && !notesInline ? headOf(text, spans) : null
      if (head) missing.push([name, head])
      if (typeof topic === 'object' && topic !== null) {
        if (notes && !Array.isArray(topic)) {
          ;(topic as { notes?: unknown }).notes = notes.value
          rememberTopicParts(topic, { text, notes })
          notesKept.add(name)
          notesAt.set(name, notes.at)
        } else rememberTopicText(topic, text)
      }
      topics.push(topic)
      stored.set(name, topic)
    }
    storedIndex = missing.length ? writeHeads(indexText, missing) : indexText
    const record = JSON.parse(`${index.before}[]${index.after}`) as {
      state?: { topics?: unknown }
    } | null
    if (typeof record?.state !== 'object' || record.state === null)
      throw new SyntaxError('The stored library index is damaged')
    record.state.topics = topics
    return record as StorageValue<S>
  }

  const forget = () => {
    stored.clear()
    notesPieces.clear()
    notesKept.clear()
    notesAt.clear()
    headKeys.clear()
    headsListed.clear()
    storedIndex = null
    singleValue = false
  }

  return {
    getItem: () => {
      forget()
      const indexText = host.getItem(storageKeys.topicIndex)
      if (indexText !== null) return readEntries(indexText)
      const text = host.getItem(storageKeys.topicStore)
      if (text === null) return null
      singleValue = true
      return JSON.parse(text) as StorageValue<S>
    },
    setItem: (_name, value) => write(value),
    removeItem: () => {
      for (const topic of stored.values()) settleFromHost(topic)
      for (const name of stored.keys()) host.removeItem(entryKey(name))
      for (const name of notesKept) host.removeItem(notesKey(name))
      for (const name of headKeys) host.removeItem(headKey(name))
      host.removeItem(storageKeys.topicIndex)
      host.removeItem(storageKeys.topicStore)
      forget()
    },
  }
}
