import { afterEach, describe, expect, it, vi } from 'vitest'
import {
  findLateMembers,
  hasPending,
  isPending,
  type LateKeys,
  LateReadFailure,
  type MemberCheck,
  defineLateMembers,
  parseWithLateMembers,
  settle,
} from './lazyMembers'

const late: LateKeys = new Map<string, (first: number) => boolean>([
  ['list', (c: number) => c === 0x5b],
  ['text', (c: number) => c === 0x22],
  ['map', (c: number) => c === 0x7b],
])
const long = 'x'.repeat(40)
const segments = Array.from({ length: 6 }, (_, i) => ({
  id: `s${i}`,
  startTime: i + 0.5,
  text: `矩阵 "引号" \\ 反斜杠 } ] { [ ,: \ud800 ${long}`,
}))

afterEach(() => {
  vi.restoreAllMocks()
})

const parse = (text: string, check?: MemberCheck) =>
  parseWithLateMembers(text, findLateMembers(text, late, 16), check)

describe('parseWithLateMembers', () => {
  it.each<[string, unknown]>([
    ['a topic-like record', { id: 'a', list: segments, n: -1.5e-7, ok: true, z: null }],
    ['late members first and last', { list: segments, mid: [1, { a: [] }], text: long }],
    ['strings ending in backslashes', { text: `${long}\\\\`, list: [`\\"${long}\\`], k: '\\' }],
    ['a nested record late', { map: { nodes: [{ a: { b: [long] } }], edges: [] }, x: 1 }],
    ['short members', { list: [1], text: 'y', map: {} }],
    ['the wrong type for its key', { list: { a: long }, text: [long], map: [long] }],
    ['a key with a quote', { 'li"st': [long], list: [long] }],
  ])('reads %s as JSON.parse does, keys in order', (_name, value) => {
    const text = JSON.stringify(value)
    const record = parse(text)
    expect(Object.keys(record as object)).toEqual(Object.keys(JSON.parse(text) as object))
    expect(JSON.stringify(record)).toBe(text)
    expect(record).toEqual(JSON.parse(text))
  })

  it.each([
    ['whitespace', `{ "list": [${JSON.stringify(long)}] }`],
    [
      'a key written twice',
      `{"list":[${JSON.stringify(long)}],"list":[1,${JSON.stringify(long)}]}`,
    ],
    ['no record', `[${JSON.stringify(long)}]`],
    ['an empty record', '{}'],
  ])('parses text with %s whole, as JSON.parse', (_name, text) => {
    const record = parse(text)
    expect(record).toEqual(JSON.parse(text))
    expect(hasPending(record)).toBe(false)
  })

  it.each([
    ['cut short', `{"id":"a","list":[${JSON.stringify(long)}`],
    ['a stray character', `{"id":"a","list":[${JSON.stringify(long)},x]}`],
    ['mismatched brackets', `{"id":"a","list":[${JSON.stringify(long)}}}`],
    ['text after the record', `{"id":"a","list":[${JSON.stringify(long)}]}]`],
  ])('throws as JSON.parse does for text %s', (_name, text) => {
    expect(() => parse(text)).toThrow(SyntaxError)
  })

  it('parses a late member on its first read only, and every member on settle', () => {
    const text = JSON.stringify({ id: 'a', list: segments, text: long, map: { m: [long] } })
    const record = parse(text) as Record<string, unknown>
    expect(['list', 'text', 'map'].map((key) => isPending(record, key))).toEqual([true, true, true])
    const spy = vi.spyOn(JSON, 'parse')
    expect(record.id).toBe('a')
    expect(spy).not.toHaveBeenCalled()
    const list = record.list
    expect(list).toEqual(segments)
    expect(record.list).toBe(list)
    expect(spy).toHaveBeenCalledTimes(1)
    expect(isPending(record, 'list')).toBe(false)
    settle(record)
    expect(hasPending(record)).toBe(false)
    expect(spy).toHaveBeenCalledTimes(3)
    // A spread sees every member, as a copy of a parsed record would.
    expect(JSON.stringify({ ...record })).toBe(text)
  })

  it('keeps a value written over a member not parsed yet', () => {
    const record = parse(JSON.stringify({ list: segments, n: 1 })) as Record<string, unknown>
    record.list = []
    expect(record.list).toEqual([])
    expect(Object.keys(record)).toEqual(['list', 'n'])
    expect(hasPending(record)).toBe(false)
  })

  it('hands each late member to the check, which may replace or drop it', () => {
    const check = vi.fn((_record: object, key: string, value: unknown, unreadable: boolean) => {
      if (unreadable) return { value: [] }
      return key === 'text' ? null : { value: key === 'map' ? { fixed: true } : value }
    })
    // Brackets that match around text that is no JSON show only when the member is parsed.
    const text = `{"list":[1,,${JSON.stringify(long)}],"text":${JSON.stringify(long)},"map":{"m":[${JSON.stringify(long)}]}}`
    const record = parse(text, check) as Record<string, unknown>
    expect(record.list).toEqual([])
    expect(record.map).toEqual({ fixed: true })
    expect(record.text).toBeUndefined()
    expect(Object.keys(record)).toEqual(['list', 'map'])
    expect(check.mock.calls.map(([, key, , unreadable]) => [key, unreadable])).toEqual([
      ['list', true],
      ['map', false],
      ['text', false],
    ])
  })

  it('tells the check a read that failed apart from text that does not parse', () => {
    const check = vi.fn<MemberCheck>((_record, _key, value, unreadable) =>
      unreadable ? { value: 'fallback' } : { value },
    )
    const record = { a: 0, b: 0 }
    defineLateMembers(
      record,
      new Map([
        ['a', () => JSON.parse('[1,')],
        [
          'b',
          () => {
            throw new LateReadFailure('storage read failed: locked')
          },
        ],
      ]),
      check,
    )
    expect([record.a, record.b]).toEqual(['fallback', 'fallback'])
    expect(
      check.mock.calls.map(([, key, , unreadable, failed]) => [key, unreadable, failed]),
    ).toEqual([
      ['a', true, false],
      ['b', true, true],
    ])
  })
})
