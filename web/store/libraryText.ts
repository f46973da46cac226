import type { StorageValue } from 'zustand/middleware'

// The text of each topic record by identity. Topic records are replaced on every change, never
// mutated, so a text found here is still the text of that record.
const topicTexts = new WeakMap<object, string>()

type Members = Record<string, unknown>

// Objects JSON.stringify would write member by member (no toJSON of their own).
const isSplittable = (value: unknown): value is Members =>
  typeof value === 'object' &&
  value !== null &&
  typeof (value as { toJSON?: unknown }).toJSON !== 'function'

function recordText(record: Members, member: (key: string, value: unknown) => string | undefined) {
  let text = '{'
  for (const key of Object.keys(record)) {
    const value = member(key, record[key])
    // Absent and function values are left out, as JSON.stringify leaves them out.
    if (value === undefined) continue
    text += `${text.length > 1 ? ',' : ''}${JSON.stringify(key)}:${value}`
  }
  return `${text}}`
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

function topicsText(topics: unknown[]): string {
  return `[${topics.map(topicText).join(',')}]`
}

const stateMember = (key: string, value: unknown) =>
  key === 'topics' && Array.isArray(value) && isSplittable(value)
    ? topicsText(value)
    : JSON.stringify(value)

/**
 * Exactly `JSON.stringify` of the stored library record {`state`: {`topics`, ...}, `version`},
 * but each topic that is the same object as at an earlier call reuses that call's text, so a
 * change costs the serialisation of the changed topics only.
 */
export function stringifyLibrary<S>(value: StorageValue<S>): string {
  if (!isSplittable(value)) return JSON.stringify(value)
  return recordText(value, (key, member) =>
    key === 'state' && isSplittable(member) && !Array.isArray(member)
      ? recordText(member, stateMember)
      : JSON.stringify(member),
  )
}
