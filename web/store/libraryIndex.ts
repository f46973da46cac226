// The library's index: the library record's text cut around its topic list, the names of the
// topic entries in order, where each entry's notes go and which entries have a head. Everything
// in it but the record around the list is a shortcut to what the entries hold, so damage there
// costs that shortcut only, and an index that does not parse at all is rebuilt from the entries.
import { findLateMembers } from './lazyMembers'
import { isOffset } from './topicHeads'

/**
 * What the host's storage holds under `storageKeys.topicIndex`. `notes` is absent in libraries
 * stored before the notes were kept apart, `heads` in those stored before the heads.
 */
export interface LibraryIndex {
  before: string
  after: string
  topics: string[]
  notes?: Record<string, number>
  heads?: string[]
}

/** An index as read: its shortcuts that did not read are left out, or to be found again. */
export interface ReadIndex extends LibraryIndex {
  notes: Record<string, number>
  heads: string[]
  /** Entries whose notes are stored apart but whose place in the entry is to be found there. */
  findNotes: Set<string>
  /** The notes places as stored that are no place, kept for entries that do not read. */
  rawNotes?: Record<string, unknown>
  /** The notes places are no record: every entry with notes apart has its place found. */
  notesLost?: boolean
}

/** The record around the topic list when no index says it: a library with no topic open. */
export const defaultIndexFrame = {
  before: '{"state":{"topics":',
  after: ',"activeTopicId":null},"version":6}',
}

// Whether `before` + a topic list + `after` is a library record, {state: {...}, ...}.
function framesLibrary(before: string, after: string): boolean {
  try {
    const record = JSON.parse(`${before}[]${after}`) as { state?: unknown } | null
    return typeof record?.state === 'object' && record.state !== null
  } catch {
    return false
  }
}

/**
 * The index in `text`, or null where it does not say a library (not JSON, no frame around the
 * topic list, a topic list that is not of names). A notes place that is no place in a text is
 * to be found in its entry; a head listed as anything but a name is left out.
 */
export function parseIndex(text: string): ReadIndex | null {
  let index: Partial<LibraryIndex> | null
  try {
    index = JSON.parse(text) as Partial<LibraryIndex> | null
  } catch {
    return null
  }
  if (
    typeof index?.before !== 'string' ||
    typeof index.after !== 'string' ||
    !Array.isArray(index.topics) ||
    !index.topics.every((name) => typeof name === 'string') ||
    !framesLibrary(index.before, index.after)
  )
    return null
  const notes: Record<string, number> = {}
  const findNotes = new Set<string>()
  const rawNotes: Record<string, unknown> = {}
  const stored = index.notes as unknown
  const notesLost =
    stored !== undefined && (typeof stored !== 'object' || stored === null || Array.isArray(stored))
  if (!notesLost && stored !== undefined) {
    for (const [name, at] of Object.entries(stored)) {
      if (isOffset(at)) notes[name] = at
      else {
        findNotes.add(name)
        rawNotes[name] = at
      }
    }
  }
  const heads = Array.isArray(index.heads)
    ? (index.heads as unknown[]).filter((name): name is string => typeof name === 'string')
    : []
  const { before, after, topics } = index
  return { before, after, topics, notes, heads, findNotes, rawNotes, notesLost }
}

// The JSON strings of `text` from `from` on, in order, as far as each reads.
function stringsOf(text: string, from: number): string[] {
  const found: string[] = []
  for (const match of text.slice(from).matchAll(/"(?:[^"\\]|\\.)*"/g)) {
    try {
      found.push(JSON.parse(match[0]) as string)
    } catch {
      // A string cut in the middle names nothing.
    }
  }
  return found
}

// The string member `key` of a damaged index text, where it still reads.
function memberOf(text: string, key: string): string | null {
  const at = text.indexOf(`"${key}":"`)
  if (at < 0) return null
  return stringsOf(text, at + key.length + 3)[0] ?? null
}

/** What the storage lists under each kind of key, by the entry's name (`keys(prefix)`). */
export interface StoredNames {
  entries: readonly string[]
  notes: readonly string[]
  heads: readonly string[]
}

/**
 * An index rebuilt from the entries that are there, for an index text that does not read
 * (`damaged`, null when it could not be read at all): the frame and the order of topics are
 * taken from the damaged text as far as they can be read there, the rest of the entries follow
 * in the order of their names; each entry's notes place is found in the entry.
 */
export function rebuildIndex(damaged: string | null, stored: StoredNames): ReadIndex {
  const entries = new Set(stored.entries)
  const listed = damaged === null ? -1 : damaged.indexOf('"topics":')
  const order = listed < 0 ? [] : stringsOf(damaged ?? '', listed).filter((n) => entries.has(n))
  const topics = [...new Set([...order, ...stored.entries])]
  let frame = defaultIndexFrame
  const before = damaged === null ? null : memberOf(damaged, 'before')
  const after = damaged === null ? null : memberOf(damaged, 'after')
  if (before !== null && after !== null && framesLibrary(before, after)) frame = { before, after }
  return {
    ...frame,
    topics,
    notes: {},
    heads: stored.heads.filter((name) => entries.has(name)),
    findNotes: new Set(stored.notes.filter((name) => entries.has(name))),
  }
}

const notesMember = new Map([['notes', (first: number) => first === 0x6e]])

/** Where an entry text holds `null` for its notes, kept apart; null where it holds none. */
export function findNotesPlace(text: string): number | null {
  const span = findLateMembers(text, notesMember, 4)?.get('notes')
  return span && text.slice(span[0], span[1]) === 'null' ? span[0] : null
}
