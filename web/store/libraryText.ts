import type { StorageValue } from 'zustand/middleware'

// The text of each topic record by identity. Topic records are replaced on every change, never
// mutated, so a text found here is still the text of that record.
const topicTexts = new WeakMap<object, string>()

type Members = Record<string, unknown>

// Where the topic list goes in a record's text.
const topicList = Symbol('topic list')
type Segment = string | typeof topicList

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

function topicText(topic: unknown): string {
  if (typeof topic !== 'object' || topic === null) return JSON.stringify(topic) ?? 'null'
  let text = topicTexts.get(topic)
  if (text === undefined) {
    text = JSON.stringify(topic) ?? 'null'
    topicTexts.set(topic, text)
  }
  return text
}

/** A library record's text cut around its topic list: `before`, `[`, the topics, `]`, `after`. */
export interface LibraryPieces {
  before: string
  /** Each topic record with exactly the text JSON.stringify writes for it there. */
  topics: { topic: unknown; text: string }[]
  after: string
}

/**
 * The pieces of the stored library record {`state`: {`topics`, ...}, `version`}, or null when it
 * has no topic list to cut out (then it is written whole). Each topic that is the same object as
 * at an earlier call reuses that call's text, so a change costs the serialisation of the changed
 * topics only.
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
    topics: topics.map((topic) => ({ topic, text: topicText(topic) })),
    after: segments.slice(hole + 1).join(''),
  }
}

/** The text the pieces stand for. */
export function joinLibrary(pieces: LibraryPieces): string {
  return `${pieces.before}[${pieces.topics.map((t) => t.text).join(',')}]${pieces.after}`
}

/**
 * Exactly `JSON.stringify` of the stored library record, serialising only the topics that are new
 * objects since an earlier call.
 */
export function stringifyLibrary<S>(value: StorageValue<S>): string {
  const pieces = libraryPieces(value)
  return pieces ? joinLibrary(pieces) : JSON.stringify(value)
}

/**
 * Records that `text` is the serialised text of `topic`, as when the topic was just parsed from
 * that text (JSON.parse then JSON.stringify gives back the text JSON.stringify wrote), so the
 * first change after a load serialises only the changed topic.
 */
export function rememberTopicText(topic: object, text: string) {
  topicTexts.set(topic, text)
}
