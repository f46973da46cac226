import { describe, expect, it, vi } from 'vitest'
import { storageKeys } from './keys'
import { type LoadContext, loadLibrary } from './libraryLoad'
import { createLibraryStorage } from './libraryStorage'
import type { StoredLibrary } from './storedLibrary'
import {
  hostStorageDouble,
  type HostStorageDouble,
  storageBusyError,
  storageDamagedError,
} from '../testing/hostStorageDouble'

const KEY = storageKeys.topicStore
const INDEX = storageKeys.topicIndex
const entry = (name: string) => storageKeys.topicEntryPrefix + name
const head = (name: string) => storageKeys.topicHeadPrefix + name

const lecture = (id: string) => ({
  id,
  title: `第${id}讲`,
  transcripts: Array.from({ length: 40 }, (_, i) => ({ id: `${id}${i}`, text: `第${i}句` })),
  notes: `<p>${id}</p>`,
})
const value = { state: { topics: [lecture('b'), lecture('a')], activeTopicId: 'a' }, version: 6 }

function profile(): HostStorageDouble {
  const double = hostStorageDouble()
  createLibraryStorage(double.host).setItem(KEY, value)
  double.endTask()
  return double
}
const contextOf = (double: HostStorageDouble): LoadContext => ({
  host: double.host,
  lateRecords: new WeakSet(),
  isUnreadable: () => false,
  onLateFailure: () => undefined,
})

describe('loadLibrary', () => {
  it('gives the value as stored and the record of every entry, read from its head', () => {
    const loaded = loadLibrary(contextOf(profile()))
    expect(JSON.stringify(loaded.value)).toBe(JSON.stringify(value))
    expect(loaded.stored.topics).toEqual(['b', 'a'])
    expect([...loaded.stored.entries.values()].map((e) => e.head)).toEqual(['listed', 'listed'])
    expect(loaded.missingHeads).toEqual([])
  })

  it.each<[string, (d: HostStorageDouble) => void, (stored: StoredLibrary) => unknown, unknown]>([
    [
      'the index damaged',
      (d) => d.failReads(INDEX, storageDamagedError()),
      (s) => s.indexKept,
      'damaged',
    ],
    [
      'a head damaged',
      (d) => d.failReads(head('a'), storageDamagedError()),
      (s) => s.entries.get('a')?.head,
      'damaged',
    ],
    [
      'a head under a lock',
      (d) => d.failReads(head('a'), storageBusyError()),
      (s) => s.entries.get('a')?.head,
      'kept',
    ],
    [
      'an entry without a head under a lock',
      (d) => {
        d.disk.delete(head('a'))
        d.failReads(entry('a'), storageBusyError())
      },
      (s) => s.unreadable.get('a')?.damaged,
      false,
    ],
  ])('records %s in what it gives', (_name, fail, pick, expected) => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined)
    const double = profile()
    fail(double)
    expect(pick(loadLibrary(contextOf(double)).stored)).toBe(expected)
  })

  it.each<[string, (d: HostStorageDouble) => void]>([
    ['every read under a lock', (d) => d.failAllReads(storageBusyError())],
    ['the index under a lock', (d) => d.failReads(INDEX, storageBusyError())],
    ['the keys not listed', (d) => d.failKeys(storageBusyError())],
  ])('throws where %s: the order and the open topic are not read', (_name, fail) => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined)
    const double = profile()
    fail(double)
    expect(() => loadLibrary(contextOf(double))).toThrow(storageBusyError().message)
  })

  it('throws for the one value from before the entries under a lock, and keeps a damaged one', () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined)
    const double = hostStorageDouble({ [KEY]: JSON.stringify(value) })
    double.failReads(KEY, storageBusyError())
    expect(() => loadLibrary(contextOf(double))).toThrow(storageBusyError().message)
    double.failReads(KEY, storageDamagedError())
    const loaded = loadLibrary(contextOf(double))
    expect(loaded.value).toBeNull()
    expect(loaded.stored.singleKept).toBe(true)
  })
})
