/** What stands between a change and the disk, as far as the student can act on it. */
export type StorageFailureCause = 'busy' | 'full' | 'damaged' | 'other'

// The storage's own words: SQLite's messages, the system's ENOSPC text, the browser's quota
// error. A lock is asked about before the rest: a busy message may name the disk as well.
const causes: [StorageFailureCause, RegExp][] = [
  ['busy', /\b(locked|busy)\b/i],
  ['full', /no space left|disk (is )?full|quota/i],
  ['damaged', /malformed|damaged|corrupt|not a database/i],
]

/** The cause a storage failure's text names; 'other' for a text that names none of them. */
export function storageFailureCause(failure: string): StorageFailureCause {
  return causes.find(([, pattern]) => pattern.test(failure))?.[0] ?? 'other'
}
