import type { StorageValue } from 'zustand/middleware'
import type { MemberSpans } from './lazyMembers'
import { memberSpans, topicParts, topicSpans, topicTexts } from './recordTables'

type Members = Record<string, unknown>

// Where the topic list goes in a record's text.
const topicList = Symbol('topic list')
type Segment = string | symbol

// Objects JSON.stringify would write member by member (no toJSON of their own).
const isSplittable = (value: unknown): value is Members =>
  typeof value === 'object' &&
  value !== null &&
  typeof (value as { toJSON?: unknown }).toJSON !== 'function'

function recordSegments(
  record: Members,
  member: (key: string, value: unknown) => Segment[] | undefined,
): Segment[] {
  const segments: Segment[] = ['{']
  let first = true
  for (const key of Object.keys(record)) {
    const value = member(key, record[key])
    // Absent and function values are left out, as JSON.stringify leaves them out.
    if (value === undefined) continue
    segments.push(`${first ? '' : ','}${JSON.stringify(key)}:`, ...value)
    first = false
  }
  segments.push('}')
  return segments
}

function plain(value: unknown): Segment[] | undefined {
  const text = JSON.stringify(value) as string | undefined
  return text === undefined ? undefined : [text]
}

// Where the text of an object member of a topic record stands in the latest record text that
// holds it. Members are replaced, never mutated, as the records are, so a changed record copies
// the text of its unchanged members out of its previous text and serialises only the new ones.
// A member's span is a slice of the record text, which is kept anyway: no second copy of a
// transcript is held.

/** Exactly what `JSON.stringify` writes for `value` as the member `key` of a record. */
function memberText(key: string, value: unknown): string | undefined {
  if (isSplittable(value)) {
    const span = memberSpans.get(value)
    return span ? span.text.slice(span.at, span.end) : JSON.stringify(value)
  }
  if (typeof value !== 'object' || value === null)
    return JSON.stringify(value) as string | undefined
  // A toJSON of its own is called with the key, and what it gives need not stay the same.
  const text = JSON.stringify({ [key]: value })
  return text === '{}' ? undefined : text.slice(JSON.stringify(key).length + 2, -1)
}

/**
 * Exactly `JSON.stringify` of a plain record, member by member (see `memberSpans`); with
 * `holeFor` that member is written as `null` and `hole` says where.
 */
function recordText(
  record: Members,
  holeFor?: string,
): { text: string; hole: number; spans: MemberSpans } {
  const parts = ['{']
  let length = 1
  let hole = -1
  const kept: [object, number, number][] = []
  const spans = new Map<string, readonly [number, number]>()
  for (const key of Object.keys(record)) {
    const value = record[key]
    const member = key === holeFor ? 'null' : memberText(key, value)
    // Absent and function values are left out, as JSON.stringify leaves them out.
    if (member === undefined) continue
    const head = `${parts.length > 1 ? ',' : ''}${JSON.stringify(key)}:`
    const at = length + head.length
    if (key === holeFor) hole = at
    else if (isSplittable(value)) kept.push([value, at, at + member.length])
    spans.set(key, [at, at + member.length])
    parts.push(head, member)
    length = at + member.length
  }
  parts.push('}')
  const text = parts.join('')
  for (const [value, at, end] of kept) memberSpans.set(value, { text, at, end })
  return { text, hole, spans }
}

/**
 * Where each member's value stands in the text `splitTopic` gave for `topic` (key -> [start,
 * end)), when this module wrote that text member by member; undefined otherwise.
 */
export function memberSpansOf(topic: object): MemberSpans | undefined {
  return topicSpans.get(topic)
}

const isRecordOfMembers = (value: unknown): value is Members =>
  isSplittable(value) && !Array.isArray(value)

/** Exactly `JSON.stringify` of one topic record, kept by identity. */
export function topicText(topic: unknown): string {
  if (typeof topic !== 'object' || topic === null) return JSON.stringify(topic) ?? 'null'
  let text = topicTexts.get(topic)
  if (text === undefined) {
    const parts = topicParts.get(topic)
    if (parts) text = joinTopicParts(parts)
    else if (isRecordOfMembers(topic)) {
      const built = recordText(topic)
      text = built.text
      topicSpans.set(topic, built.spans)
    } else text = JSON.stringify(topic) ?? 'null'
    topicTexts.set(topic, text)
  }
  return text
}

/**
 * A topic record's text with its notes cut out: `text` is the record's text with `null` in place
 * of the notes text, at `notes.at`. The notes are by far the largest member (every snapshot card
 * carries its frame), so they are kept apart and their JSON text is never written on a save.
 */
export interface TopicParts {
  text: string
  /** Null when the record has no notes text to cut out; `text` is then the whole record. */
  notes: { at: number; value: string } | null
}

/** The whole record's text from its parts: `JSON.stringify` of the record. */
export function joinTopicParts({ text, notes }: TopicParts): string {
  if (!notes) return text
  return `${text.slice(0, notes.at)}${JSON.stringify(notes.value)}${text.slice(notes.at + 4)}`
}

/**
 * The parts of one topic record, kept by identity; each new record is serialised once, and then
 * only in its members that are new objects (or plain values).
 */
export function splitTopic(topic: unknown): TopicParts {
  if (!isSplittable(topic) || Array.isArray(topic) || typeof topic.notes !== 'string')
    return { text: topicText(topic), notes: null }
  let parts = topicParts.get(topic)
  if (parts === undefined) {
    const { text, hole, spans } = recordText(topic, 'notes')
    parts = { text, notes: { at: hole, value: topic.notes } }
    topicSpans.set(topic, spans)
    topicParts.set(topic, parts)
  }
  return parts
}

/** A library record's text cut around its topic list: `before`, `[`, the topics, `]`, `after`. */
export interface LibraryPieces {
  before: string
  topics: unknown[]
  after: string
}

/**
 * The pieces of the stored library record {`state`: {`topics`, ...}, `version`}, or null when it
 * has no topic list to cut out (then it is written whole).
 */
export function libraryPieces<S>(value: StorageValue<S>): LibraryPieces | null {
  if (!isSplittable(value)) return null
  let topics: unknown[] = []
  const segments = recordSegments(value, (key, member) =>
    key === 'state' && isSplittable(member) && !Array.isArray(member)
      ? recordSegments(member, (stateKey, stateMember) => {
          if (stateKey !== 'topics' || !Array.isArray(stateMember) || !isSplittable(stateMember))
            return plain(stateMember)
          topics = stateMember
          return [topicList]
        })
      : plain(member),
  )
  const hole = segments.indexOf(topicList)
  if (hole < 0) return null
  return {
    before: segments.slice(0, hole).join(''),
    topics,
    after: segments.slice(hole + 1).join(''),
  }
}

/**
 * Exactly `JSON.stringify` of the stored library record. Each topic that is the same object as at
 * an earlier call reuses that call's text, so a change costs the serialisation of the changed
 * topics only.
 */
export function stringifyLibrary<S>(value: StorageValue<S>): string {
  const pieces = libraryPieces(value)
  if (!pieces) return JSON.stringify(value)
  return `${pieces.before}[${pieces.topics.map(topicText).join(',')}]${pieces.after}`
}

/**
 * Records that `text` is the serialised text of `topic`, as when the topic was just parsed from
 * that text (JSON.parse then JSON.stringify gives back the text JSON.stringify wrote), so the
 * first change after a load serialises only the changed topic.
 */
export function rememberTopicText(topic: object, text: string) {
  topicTexts.set(topic, text)
}

/** As `rememberTopicText`, for a record read from its parts (its notes set from their own text). */
export function rememberTopicParts(topic: object, parts: TopicParts) {
  topicParts.set(topic, parts)
}
