import type { PersistStorage, StorageValue } from 'zustand/middleware'
import { storageKeys } from './keys'
import { libraryPieces, rememberTopicText } from './libraryText'
import type { HostStorage } from './storage'

/**
 * What the host's storage holds under `storageKeys.topicIndex`: the library record's text cut
 * around its topic list, and the names of the topic entries in the list's order.
 */
interface LibraryIndex {
  before: string
  after: string
  topics: string[]
}

const entryKey = (name: string) => storageKeys.topicEntryPrefix + name

function parseIndex(text: string): LibraryIndex {
  const index = JSON.parse(text) as Partial<LibraryIndex> | null
  if (
    typeof index?.before !== 'string' ||
    typeof index.after !== 'string' ||
    !Array.isArray(index.topics) ||
    !index.topics.every((name) => typeof name === 'string')
  )
    throw new SyntaxError('The stored library index is damaged')
  return index as LibraryIndex
}

// Entries are named after their topic's id; a topic without one, or a second topic with the same
// id, gets a name by position, so every topic has an entry of its own.
function entryNames(topics: readonly { topic: unknown }[]): string[] {
  const used = new Set<string>()
  return topics.map(({ topic }, position) => {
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
  const texts = index.topics.map((name) => host.getItem(entryKey(name)))
  return `${index.before}[${texts.filter((t) => t !== null).join(',')}]${index.after}`
}

/**
 * The course library in the host's storage: one entry per topic and an index of their order,
 * so a change writes the changed topics and the index only. Everything one change writes is
 * handed over in one go, which the host commits as one transaction: entries and index never
 * disagree after a crash. A library still stored as one value (from before) is read as it is and
 * replaced by entries at its first change.
 *
 * Loading gives the record exactly as parsing the whole text would; each topic is parsed from its
 * own entry, and the serialiser is told that entry's text, so the first change after a load
 * serialises the changed topic only.
 */
export function createLibraryStorage<S>(host: HostStorage): PersistStorage<S> {
  // The entries as stored now: name -> the topic record whose text is there.
  const stored = new Map<string, unknown>()
  let storedIndex: string | null = null
  let singleValue = false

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
    pieces?.topics.forEach(({ topic, text }, position) => {
      const name = names[position] as string
      if (stored.has(name) && stored.get(name) === topic) return
      attempt(() => host.setItem(entryKey(name), text))
      stored.set(name, topic)
    })
    const kept = new Set(names)
    for (const name of [...stored.keys()]) {
      if (kept.has(name)) continue
      attempt(() => host.removeItem(entryKey(name)))
      stored.delete(name)
    }
    if (pieces) {
      const { before, after } = pieces
      const index = JSON.stringify({ before, after, topics: names })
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

  function readEntries(indexText: string): StorageValue<S> {
    const index = parseIndex(indexText)
    const topics: unknown[] = []
    for (const name of index.topics) {
      const text = host.getItem(entryKey(name))
      if (text === null) {
        console.warn(`[Store] The stored library lists a topic it does not hold: ${name}`)
        continue
      }
      let topic: unknown
      try {
        topic = JSON.parse(text)
      } catch {
        // Left as text for the store's repair to see; the whole text is kept before it.
        topic = text
      }
      if (typeof topic === 'object' && topic !== null) rememberTopicText(topic, text)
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

  return {
    getItem: () => {
      stored.clear()
      storedIndex = null
      singleValue = false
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
      stored.clear()
      host.removeItem(storageKeys.topicIndex)
      host.removeItem(storageKeys.topicStore)
      storedIndex = null
      singleValue = false
    },
  }
}
