// What the page knows to be on disk of the library, held in one record that changes only when
// the storage accepted a change: the host hands what it accepted on to the disk in order (a
// failed batch is held and retried, never dropped), so what a start reads is always a state this
// record had. A call that throws was not accepted: the record stays, and the next change writes
// what that one would have written.

/**
 * Where an entry's notes, stored apart, go in its text: the place the index gives, `find` where
 * the entry itself must say (the index lost it, or does not list the entry), null for none.
 */
export type NotesPlace = number | 'find' | null

/** One entry of the library as stored. */
export interface StoredEntry {
  /** The topic record whose text the entry holds. */
  record: unknown
  /** Where its notes go in the entry's text, when they are stored apart. */
  notesAt: number | null
  /**
   * Its head key: `none` (no key), `stale` (a key that may hold another text's head: written or
   * removed at the entry's next change), `listed` (the head of this text, listed in the index),
   * `kept` (listed, and did not read: never written nor removed, listed while the entry is the
   * text it was read with), `dropped` (a kept one whose entry changed since: no longer listed),
   * `damaged` (damage under its row, read so or refused for good: never written, listed as `kept`
   * is, and removed at the entry's next change, which the host can do by setting the row aside).
   */
  head: 'none' | 'stale' | 'listed' | 'kept' | 'dropped' | 'damaged'
}

/** An entry the index lists that could not be read: kept out of every write, as it is stored. */
export interface UnreadableEntry {
  /** Its title where its head still reads. */
  title: string | null
  /** The storage's own words for the failure. */
  message: string
  /** Damage on disk; otherwise the failure may pass and the read is tried again. */
  damaged: boolean
  /** Its notes place in the index as stored (whatever it is), and whether a head is listed. */
  notesAt: unknown
  /** Where its notes go when it is read again, by the one rule a load reads them with. */
  notesPlace: NotesPlace
  headListed: boolean
  /** True when the page shows its topic (a member read late failed), false when it lacks it. */
  shown: boolean
}

/** What is known to be on disk, and what of it could not be read. */
export interface StoredLibrary {
  entries: Map<string, StoredEntry>
  /** The index text stored; null where there is none. */
  index: string | null
  /** The index's topic list as stored: an entry that does not read keeps its place in it. */
  topics: readonly string[]
  /** Whether the library is stored as one value (from before the entries). */
  singleValue: boolean
  /** Entries listed in the index that did not read, by name. */
  unreadable: Map<string, UnreadableEntry>
  /**
   * An index damaged on disk (read so, or refused for good): its row cannot be written over, so
   * the next change removes it (the host sets it aside) and `settingAside` it is written anew in
   * a task of its own; a start meanwhile rebuilds it from the entries.
   */
  indexKept: 'damaged' | 'settingAside' | null
  /** A library stored as one value that did not read: never removed. */
  singleKept: boolean
}

/** Nothing known to be stored. */
export function emptyStoredLibrary(): StoredLibrary {
  return {
    entries: new Map(),
    index: null,
    topics: [],
    singleValue: false,
    unreadable: new Map(),
    indexKept: null,
    singleKept: false,
  }
}

/** A copy of `stored` for a change to build on; nothing of it is shared with `stored`. */
export function draftOf(stored: StoredLibrary): StoredLibrary {
  return { ...stored, entries: new Map(stored.entries), unreadable: new Map(stored.unreadable) }
}

// The named steps the storage changes its record by, between the changes it writes: each gives
// a new record and leaves the one it was given as it was.

/** Entry `name` known not to read (`entry`), or, null, reading again. */
export function withUnreadable(
  stored: StoredLibrary,
  name: string,
  entry: UnreadableEntry | null,
): StoredLibrary {
  const next = draftOf(stored)
  if (entry) next.unreadable.set(name, entry)
  else next.unreadable.delete(name)
  return next
}

/** Entry `name` as it is stored now: read again, or its head found damaged. */
export function withEntry(stored: StoredLibrary, name: string, entry: StoredEntry): StoredLibrary {
  const next = draftOf(stored)
  next.entries.set(name, entry)
  return next
}

/** The index's state: damaged on disk, being set aside, or sound. */
export function withIndexKept(
  stored: StoredLibrary,
  indexKept: StoredLibrary['indexKept'],
): StoredLibrary {
  return { ...draftOf(stored), indexKept }
}

/**
 * Hands over `calls` in order, every one even when one throws, so that the host's transaction
 * stays whole; gives `next` when every call was accepted. Throws the first refusal at the end:
 * the caller then keeps the record it had.
 */
export function handOver(calls: readonly (() => void)[]): void {
  let failure: { error: unknown } | null = null
  for (const call of calls) {
    try {
      call()
    } catch (error) {
      failure ??= { error }
    }
  }
  if (failure) throw failure.error
}

/**
 * Where each entry that does not read goes in a topic list written now: after the nearest entry
 * before it in the list as stored that is still there, else first.
 */
export function placeUnreadable(
  names: readonly string[],
  stored: readonly string[],
  kept: ReadonlySet<string>,
): string[] {
  const placed = [...names]
  stored.forEach((name, position) => {
    if (!kept.has(name) || placed.includes(name)) return
    let at = 0
    for (let i = position - 1; i >= 0; i--) {
      const found = placed.indexOf(stored[i] as string)
      if (found >= 0) {
        at = found + 1
        break
      }
    }
    placed.splice(at, 0, name)
  })
  return placed
}
