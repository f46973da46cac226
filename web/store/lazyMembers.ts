// A stored topic's bulky members (transcript, chunks, mind map...) make up nearly all of its text,
// and at start only the open topic shows them. A record read here holds them as accessors that
// parse their own stretch of the text (or take their value from a read of their own) on first
// use, so the first paint waits for the small members of each topic alone. The record's key order, its serialisation and every value read
// from it are those of `JSON.parse` of the whole text.
import { pendingMembers } from './recordTables'

const quote = 0x22
const backslash = 0x5c
const comma = 0x2c
const colon = 0x3a
const openBrace = 0x7b
const closeBrace = 0x7d
const openBracket = 0x5b
const closeBracket = 0x5d

// What may stand outside strings in a value: punctuation, numbers, true, false, null.
const valueCharacter = new Uint8Array(128)
for (const c of ',:[]{}0123456789+-.eEtrufalsn') valueCharacter[c.charCodeAt(0)] = 1

/** Gives one late member's value; throws where its text does not parse or does not read. */
export type MemberRead = () => unknown

/**
 * Thrown by a `MemberRead` whose stored text could not be read at all (the storage failed):
 * unlike text that does not parse, nothing is known of the member, so it is never repaired.
 */
export class LateReadFailure extends Error {
  override name = 'LateReadFailure'
}

/**
 * Decides what a member parsed late becomes: its value (`{ value }`), or null to drop the key.
 * `unreadable` is true when its text did not parse or did not read (`value` is then undefined);
 * `failed` is true when it did not read (a `LateReadFailure`).
 */
export type MemberCheck = (
  record: object,
  key: string,
  value: unknown,
  unreadable: boolean,
  failed: boolean,
) => { value: unknown } | null

const keepParsed: MemberCheck = (_record, _key, value, unreadable) =>
  unreadable ? null : { value }

const pending = pendingMembers

// The end (exclusive) of the string whose opening quote is at `at`, or -1.
function stringEnd(text: string, at: number): number {
  let close = text.indexOf('"', at + 1)
  while (close > 0) {
    let before = close - 1
    while (text.charCodeAt(before) === backslash) before--
    if ((close - 1 - before) % 2 === 0) return close + 1
    close = text.indexOf('"', close + 1)
  }
  return -1
}

// The end of the value starting at `at`: strings skipped whole, brackets matched, only JSON's own
// characters between them. -1 where the text is not shaped like JSON (it is then parsed whole,
// and fails there as it always did).
function valueEnd(text: string, at: number): number {
  const first = text.charCodeAt(at)
  if (first === quote) return stringEnd(text, at)
  const open: number[] = []
  for (let i = at; i < text.length; i++) {
    const c = text.charCodeAt(i)
    if (c === quote) {
      i = stringEnd(text, i) - 1
      if (i < 0) return -1
    } else if (c === openBrace || c === openBracket) {
      open.push(c === openBrace ? closeBrace : closeBracket)
    } else if (c === closeBrace || c === closeBracket) {
      if (open.length === 0) return i > at ? i : -1
      if (open.pop() !== c) return -1
      if (open.length === 0) return i + 1
    } else if (c === comma && open.length === 0) {
      return i > at ? i : -1
    } else if (c >= 128 || valueCharacter[c] !== 1) {
      return -1
    }
  }
  return -1
}

/** Keys that are read late, each with the test its text's first character must pass. */
export type LateKeys = ReadonlyMap<string, (first: number) => boolean>

/** Where each late member's value lies in a record's text: key -> [start, end), in text order. */
export type MemberSpans = ReadonlyMap<string, readonly [number, number]>

/** Whether the member `key`, whose value lies at [start, end) of `text`, is read late. */
export function isLate(
  late: LateKeys,
  minLength: number,
  key: string,
  text: string,
  start: number,
  end: number,
): boolean {
  const firstPasses = late.get(key)
  return !!firstPasses && end - start >= minLength && firstPasses(text.charCodeAt(start))
}

/**
 * The members named in `late` whose text is at least `minLength` long, with where each lies; null
 * where there is none, or the text is not a compact JSON object (it is then parsed whole).
 */
export function findLateMembers(
  text: string,
  late: LateKeys,
  minLength = 1024,
): MemberSpans | null {
  const spans = new Map<string, readonly [number, number]>()
  let i = 1
  let complete = false
  while (text.charCodeAt(0) === openBrace) {
    const keyEnd = text.charCodeAt(i) === quote ? stringEnd(text, i) : -1
    if (keyEnd < 0 || text.charCodeAt(keyEnd) !== colon) break
    const start = keyEnd + 1
    const end = valueEnd(text, start)
    if (end < 0) break
    const key = text.slice(i + 1, keyEnd - 1)
    // A key written twice keeps its first place and its last value: left to JSON.parse.
    if (spans.has(key)) break
    if (isLate(late, minLength, key, text, start, end)) spans.set(key, [start, end])
    const next = text.charCodeAt(end)
    if (next === closeBrace) {
      complete = end + 1 === text.length
      break
    }
    if (next !== comma) break
    i = end + 1
  }
  return complete && spans.size > 0 ? spans : null
}

/** The record's text with each late member's value written as `0`: what its other members parse from. */
export function lightText(text: string, spans: MemberSpans): string {
  const light: string[] = []
  let from = 0
  for (const [start, end] of spans.values()) {
    light.push(text.slice(from, start), '0')
    from = end
  }
  light.push(text.slice(from))
  return light.join('')
}

/**
 * Makes each member of `record` named in `reads` an accessor that takes its value from its read on
 * first use, which `check` then passes (by default: kept as parsed, dropped where it does not
 * parse). Each key must stand in the record already (its place among the keys is kept).
 */
export function defineLateMembers(
  record: object,
  reads: ReadonlyMap<string, MemberRead>,
  check: MemberCheck = keepParsed,
) {
  pending.set(record, { reads: new Map(reads), check })
  for (const key of reads.keys()) {
    // Redefining a member keeps its place among the keys.
    Object.defineProperty(record, key, {
      configurable: true,
      enumerable: true,
      get: () => settleMember(record, key),
      set: (value: unknown) => keep(record, key, { value }),
    })
  }
}

/**
 * Parses the text of one record as `JSON.parse` does, except that the members at `spans` (from
 * `findLateMembers` of that text) are parsed only when first read; with no spans, parses it whole.
 */
export function parseWithLateMembers(
  text: string,
  spans: MemberSpans | null,
  check?: MemberCheck,
): unknown {
  if (!spans) return JSON.parse(text)
  const record = JSON.parse(lightText(text, spans)) as object
  const reads = new Map<string, MemberRead>()
  for (const [key, [start, end]] of spans) reads.set(key, () => JSON.parse(text.slice(start, end)))
  defineLateMembers(record, reads, check)
  return record
}

function keep(record: object, key: string, kept: { value: unknown } | null) {
  const stretches = pending.get(record)?.reads
  stretches?.delete(key)
  if (stretches?.size === 0) pending.delete(record)
  if (kept)
    Object.defineProperty(record, key, {
      configurable: true,
      enumerable: true,
      writable: true,
      value: kept.value,
    })
  else delete (record as Record<string, unknown>)[key]
}

function settleMember(record: object, key: string): unknown {
  const found = pending.get(record)
  const read = found?.reads.get(key)
  if (!found || !read) return (record as Record<string, unknown>)[key]
  let value: unknown
  let unreadable = false
  let failed = false
  try {
    value = read()
  } catch (error) {
    unreadable = true
    failed = error instanceof LateReadFailure
  }
  // Settled before the check runs, so that a check reading the member sees its value.
  keep(record, key, { value })
  const kept = found.check(record, key, value, unreadable, failed)
  if (!kept || kept.value !== value) keep(record, key, kept)
  return kept?.value
}

/** True while `key` of `record` has not been parsed yet (reading it would parse it). */
export function isPending(record: object, key: string): boolean {
  return pending.get(record)?.reads.has(key) ?? false
}

/** True while any member of `record` has not been parsed yet. */
export function hasPending(record: unknown): boolean {
  return typeof record === 'object' && record !== null && pending.has(record)
}

/** Parses every member of `record` not parsed yet. */
export function settle(record: object) {
  for (const key of [...(pending.get(record)?.reads.keys() ?? [])]) settleMember(record, key)
}
