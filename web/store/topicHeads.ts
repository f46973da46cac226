// A topic's head: its entry's small members and where its bulky ones lie, read at start in place
// of the entry (libraryStorage.ts). A head is only a shortcut: one that does not read costs the
// whole read of its entry, nothing more.
import { isLate, type LateKeys, lightText, type MemberSpans } from './lazyMembers'

/**
 * What the host's storage holds under `storageKeys.topicHeadPrefix` + an entry's name, written
 * with the entry in one change: the entry text's length, where its bulky members lie in it, and
 * the entry text with each of them written as `0`.
 */
export interface TopicHead {
  length: number
  late: [key: string, start: number, end: number][]
  light: string
}

// A topic's bulky members, parsed when first read (lazyMembers.ts): at start only the open topic
// shows them. Each is taken late only when its first character shows the type the repair wants.
const firstIs =
  (code: number) =>
  (first: number): boolean =>
    first === code
/** Members shorter than this are parsed with the rest of their topic. */
export const lateMinLength = 1024
/** The members read late, each with the first character its text must have. */
export const lateTopicMembers: LateKeys = new Map([
  ['transcripts', firstIs(0x5b)],
  ['transcriptChunks', firstIs(0x5b)],
  ['mindmap', firstIs(0x7b)],
  ['contextDigest', firstIs(0x7b)],
  ['outline', firstIs(0x22)],
])

/** Whether `value` is a place in a text: a whole number, not negative. */
export const isOffset = (value: unknown): value is number =>
  Number.isSafeInteger(value) && (value as number) >= 0

/** The head of an entry text that `spans` describes, or null when it has no bulky member. */
export function headOf(text: string, spans: MemberSpans | null | undefined): TopicHead | null {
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

/** A stored head, or null where it is missing or not of its shape (the entry is then read whole). */
export function parseHead(text: string | null): { head: TopicHead; spans: MemberSpans } | null {
  if (text === null) return null
  try {
    const head = JSON.parse(text) as Partial<TopicHead> | null
    if (!head || !isOffset(head.length) || typeof head.light !== 'string') return null
    const length = head.length
    if (!Array.isArray(head.late) || head.late.length === 0) return null
    const spans = new Map<string, readonly [number, number]>()
    let from = 0
    for (const item of head.late as unknown[]) {
      if (!Array.isArray(item) || item.length !== 3) return null
      const [key, start, end] = item as unknown[]
      if (typeof key !== 'string' || !lateTopicMembers.has(key) || spans.has(key)) return null
      if (!isOffset(start) || !isOffset(end)) return null
      if (start < from || end <= start || end > length) return null
      spans.set(key, [start, end])
      from = end
    }
    return { head: head as TopicHead, spans }
  } catch {
    return null
  }
}

/** The title a stored head holds, or null: what names a topic whose entry does not read. */
export function headTitle(text: string | null): string | null {
  const found = parseHead(text)
  if (!found) return null
  try {
    const title = (JSON.parse(found.head.light) as { title?: unknown } | null)?.title
    return typeof title === 'string' ? title : null
  } catch {
    return null
  }
}
