// Every table the library keeps by a record's identity, in one place. Topic records and their
// members are replaced on every change, never mutated, so what a table holds for a record stands
// for that record only, and a changed topic is a new key that no table knows yet. Weak keys: no
// table keeps a record alive.
import type { MemberCheck, MemberRead, MemberSpans } from './lazyMembers'
import type { TopicParts } from './libraryText'

/** The JSON text of a topic record as stored or last written (libraryText.ts). */
export const topicTexts = new WeakMap<object, string>()

/** A member value's text, a slice of its record's text (libraryText.ts). */
export interface MemberSpan {
  text: string
  at: number
  end: number
}
/** Where a member value's text stands in its record's text (libraryText.ts). */
export const memberSpans = new WeakMap<object, MemberSpan>()

/** Where each member of a topic record stands in the text written for it (libraryText.ts). */
export const topicSpans = new WeakMap<object, MemberSpans>()

/** A topic record's text cut around its notes, which are stored apart (libraryText.ts). */
export const topicParts = new WeakMap<object, TopicParts>()

/** The members of a record still to be read late, and their check (lazyMembers.ts). */
export interface PendingMembers {
  reads: Map<string, MemberRead>
  check: MemberCheck
}
export const pendingMembers = new WeakMap<object, PendingMembers>()

/** The stored copy of a topic, made once per record without what is never stored (topicStore). */
export const storedCopies = new WeakMap<object, object>()

/**
 * One storage's tables (libraryStorage.ts): records read from their head, whose bulky members
 * still come from their entry; records of topics that do not read whose change was refused.
 */
export function storageRecordTables() {
  return { readFromHead: new WeakSet<object>(), refused: new WeakSet<object>() }
}
