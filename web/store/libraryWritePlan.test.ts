import { describe, expect, it } from 'vitest'
import type { StorageValue } from 'zustand/middleware'
import { storageKeys } from './keys'
import {
  entryKey,
  headKey,
  notesKey,
  planRemoval,
  planWrite,
  type WritePlan,
} from './libraryWritePlan'
import { emptyStoredLibrary, type StoredEntry, type StoredLibrary } from './storedLibrary'

const INDEX = storageKeys.topicIndex

// A topic large enough to have a head, with notes stored apart.
const lecture = (id: string, title = `第${id}讲`) => ({
  id,
  title,
  transcripts: Array.from({ length: 40 }, (_, i) => ({ id: `${id}${i}`, text: `第${i}句` })),
  notes: `<p>${title}的笔记</p>`,
})
const library = (topics: unknown[], activeTopicId: unknown = null): StorageValue<unknown> => ({
  state: { topics, activeTopicId },
  version: 6,
})

// The record after `value` was written onto an empty disk.
function writtenRecord(value: StorageValue<unknown>): StoredLibrary {
  return planWrite(emptyStoredLibrary(), value, () => false).next
}
const withHead = (stored: StoredLibrary, name: string, head: StoredEntry['head']) => {
  const entry = stored.entries.get(name) as StoredEntry
  stored.entries.set(name, { ...entry, head })
  return stored
}
// Keys set and removed by a plan, as sets: the order inside one batch is no part of it.
const keysOf = (plan: WritePlan) => ({
  set: plan.ops
    .filter((op) => 'notes' in op || op.value !== null)
    .map((op) => op.key)
    .sort(),
  removed: plan.ops
    .filter((op) => !('notes' in op) && op.value === null)
    .map((op) => op.key)
    .sort(),
})

describe('planWrite', () => {
  it('writes every key of a new library, the index listing notes and heads', () => {
    const plan = planWrite(
      emptyStoredLibrary(),
      library([lecture('b'), lecture('a')], 'a'),
      () => false,
    )
    expect(keysOf(plan)).toEqual({
      set: [
        INDEX,
        entryKey('a'),
        entryKey('b'),
        headKey('a'),
        headKey('b'),
        notesKey('a'),
        notesKey('b'),
      ].sort(),
      removed: [],
    })
    const index = plan.ops.find((op) => op.key === INDEX) as { value: string }
    expect(JSON.parse(index.value)).toMatchObject({ topics: ['b', 'a'], heads: ['b', 'a'] })
    expect(plan.next.topics).toEqual(['b', 'a'])
  })

  it.each<
    [
      string,
      (stored: StoredLibrary) => StoredLibrary,
      { set: string[]; removed: string[] },
      StoredEntry['head'],
    ]
  >([
    [
      'a sound head',
      (s) => s,
      { set: [entryKey('a'), headKey('a'), notesKey('a')], removed: [] },
      'listed',
    ],
    // Did not read for now: its bytes stay, unlisted from now on.
    [
      'a head that did not read',
      (s) => withHead(s, 'a', 'kept'),
      { set: [entryKey('a'), notesKey('a')], removed: [] },
      'dropped',
    ],
    // Damaged: never written over; removed, which sets its row aside.
    [
      'a damaged head',
      (s) => withHead(s, 'a', 'damaged'),
      { set: [entryKey('a'), notesKey('a')], removed: [headKey('a')] },
      'none',
    ],
  ])('writes the changed topic alone, with %s', (_name, prepare, keys, head) => {
    const a = lecture('a')
    const stored = prepare(writtenRecord(library([a, lecture('b')])))
    const changed = { ...a, title: '改名' }
    const plan = planWrite(
      stored,
      library([changed, [...stored.entries.values()][1]?.record]),
      () => false,
    )
    const { set, removed } = keysOf(plan)
    expect({ set: set.filter((k) => k !== INDEX), removed }).toEqual({
      set: keys.set.sort(),
      removed: keys.removed,
    })
    expect(plan.next.entries.get('a')?.head).toBe(head)
    // The index stops listing a head it cannot stand for.
    const index = plan.ops.find((op) => op.key === INDEX) as { value: string } | undefined
    const heads = index ? (JSON.parse(index.value) as { heads: string[] }).heads : ['a', 'b']
    expect(heads.includes('a')).toBe(head === 'listed')
  })

  it('removes every key of a deleted topic, its damaged head too', () => {
    const stored = withHead(writtenRecord(library([lecture('a'), lecture('b')])), 'b', 'damaged')
    const plan = planWrite(stored, library([stored.entries.get('a')?.record]), () => false)
    expect(keysOf(plan).removed).toEqual([entryKey('b'), headKey('b'), notesKey('b')].sort())
    expect(plan.removed).toEqual(['b'])
    expect(plan.next.entries.has('b')).toBe(false)
  })

  it('removes a damaged index and leaves its rewrite to a task of its own', () => {
    const stored = { ...writtenRecord(library([lecture('a')])), indexKept: 'damaged' as const }
    const plan = planWrite(stored, library([stored.entries.get('a')?.record], 'a'), () => false)
    expect(keysOf(plan)).toEqual({ set: [], removed: [INDEX] })
    expect(plan.next.indexKept).toBe('settingAside')
    expect(JSON.parse(plan.indexAfterSetAside ?? '')).toMatchObject({ topics: ['a'] })
    // A change before that task writes no index either: the later task writes the latest.
    const later = planWrite(
      plan.next,
      library([{ ...lecture('a'), title: '改' }], null),
      () => false,
    )
    expect(keysOf(later).set).not.toContain(INDEX)
    expect(JSON.parse(later.indexAfterSetAside ?? '')).toMatchObject({
      after: expect.stringContaining('null'),
    })
  })

  it('refuses a change of a topic that does not read once per record, and writes nothing of it', () => {
    const stored = writtenRecord(library([lecture('a'), lecture('b')]))
    stored.unreadable.set('b', {
      title: '第b讲',
      message: 'storage read failed: database is locked',
      damaged: false,
      notesAt: stored.entries.get('b')?.notesAt,
      notesPlace: stored.entries.get('b')?.notesAt ?? null,
      headListed: true,
      shown: true,
    })
    const b = { ...lecture('b'), title: '改' }
    const value = library([stored.entries.get('a')?.record, b])
    const first = planWrite(stored, value, () => false)
    expect(first.refusal).toBe('storage read failed: database is locked')
    expect(first.refusedRecords).toEqual([b])
    expect(first.ops).toEqual([])
    expect(planWrite(stored, value, (record) => record === b).refusal).toBeNull()
  })

  it('replaces the one value from before the entries, and keeps one that did not read', () => {
    const single = { ...emptyStoredLibrary(), singleValue: true }
    expect(keysOf(planWrite(single, library([lecture('a')]), () => false)).removed).toEqual([
      storageKeys.topicStore,
    ])
    const kept = { ...single, singleKept: true }
    expect(keysOf(planWrite(kept, library([lecture('a')]), () => false)).removed).toEqual([])
  })
})

describe('planRemoval', () => {
  it('removes every key of every entry, the index and the one value', () => {
    const stored = writtenRecord(library([lecture('a')]))
    expect(
      planRemoval(stored)
        .map((op) => op.key)
        .sort(),
    ).toEqual([entryKey('a'), headKey('a'), notesKey('a'), INDEX, storageKeys.topicStore].sort())
  })
})
