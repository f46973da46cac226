import type { PersistStorage, StorageValue } from 'zustand/middleware'
import { storageKeys } from './keys'
import { type LateKeys, parseWithLateMembers } from './lazyMembers'
import {
  joinTopicParts,
  libraryPieces,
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
}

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
}

const entryKey = (name: string) => storageKeys.topicEntryPrefix + name
const notesKey = (name: string) => storageKeys.topicNotesPrefix + name

// A topic's bulky members, parsed when first read (lazyMembers.ts): at start only the open topic
// shows them. Each is taken late only when its first character shows the type the repair wants.
const firstIs =
  (code: number) =>
  (first: number): boolean =>
    first === code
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
        !Object.values(index.notes).every(isOffset)))
  )
    throw new SyntaxError('The stored library index is damaged')
  return index as LibraryIndex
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
      stored.set(name, topic)
    })
    const kept = new Set(names)
    for (const name of [...stored.keys()]) {
      if (kept.has(name)) continue
      attempt(() => host.removeItem(entryKey(name)))
      dropNotes(name, attempt)
      stored.delete(name)
    }
    if (pieces) {
      const { before, after } = pieces
      const notes = Object.fromEntries(
        names.flatMap((n) => (notesAt.has(n) ? [[n, notesAt.get(n)]] : [])),
      )
      const index = JSON.stringify({ before, after, topics: names, notes })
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

  function readEntries(indexText: string): StorageValue<S> {
    const index = parseIndex(indexText)
    const topics: unknown[] = []
    for (const name of index.topics) {
      const entry = readEntry(host, index, name)
      if (entry === null) {
        console.warn(`[Store] The stored library lists a topic it does not hold: ${name}`)
        continue
      }
      const { text, notes } = entry
      let topic: unknown
      try {
        topic = parseWithLateMembers(text, lateTopicMembers)
      } catch {
        // Left as text for the store's repair to see; the whole text is kept before it.
        topic = text
      }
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
    storedIndex = indexText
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
      for (const name of stored.keys()) host.removeItem(entryKey(name))
      for (const name of notesKept) host.removeItem(notesKey(name))
      host.removeItem(storageKeys.topicIndex)
      host.removeItem(storageKeys.topicStore)
      forget()
    },
  }
}
