import { afterEach, describe, expect, it, vi } from 'vitest'
import type { StorageValue } from 'zustand/middleware'
import { storageKeys } from './keys'
import { createLibraryStorage, readLibraryText } from './libraryStorage'
import type { HostStorage } from './hostStorage'
import { handNotesPieces } from './notesPieces'
import {
  hostStorageDouble,
  storageBusyError,
  storageDamagedError,
} from '../testing/hostStorageDouble'

const KEY = storageKeys.topicStore
const INDEX = storageKeys.topicIndex
const entry = (name: string) => storageKeys.topicEntryPrefix + name
const notesOf = (name: string) => storageKeys.topicNotesPrefix + name

type Library = StorageValue<unknown>

// The shared host double, with what the page hands over recorded: `takeCalls` gives the calls
// since the last take as a sorted set (one batch is one transaction: its order is no part of
// it), `data` is the disk once the page's task ended, and `refuseWritesOf` makes the calls for one
// key throw, as a storage that cannot take them does.
function recordingHost(initial: Record<string, string> = {}) {
  const double = hostStorageDouble(initial)
  const calls: string[] = []
  let refuse: string | null = null
  const take = (call: string, key: string, run: () => void) => {
    calls.push(`${call} ${key}`)
    if (key === refuse) throw new Error('storage write failed: refused')
    run()
  }
  const host: HostStorage = {
    getItem: (key) => double.host.getItem(key),
    keys: (prefix) => double.host.keys(prefix),
    setItem: (key, value) => take('set', key, () => double.host.setItem(key, value)),
    setItemPieces: (key, pieces) =>
      take('pieces', key, () => double.host.setItemPieces(key, pieces)),
    removeItem: (key) => take('remove', key, () => double.host.removeItem(key)),
  }
  return {
    host,
    get data() {
      double.endTask()
      return double.disk
    },
    refuseWritesOf: (key: string | null) => void (refuse = key),
    takeCalls: () => calls.splice(0).sort(),
  }
}

// A host from before `keys`: what it stores cannot be listed.
function withoutKeys(host: HostStorage): HostStorage {
  return {
    getItem: host.getItem,
    setItem: host.setItem,
    setItemPieces: host.setItemPieces,
    removeItem: host.removeItem,
  }
}

function topic(id: unknown, extra: Record<string, unknown> = {}) {
  return {
    id,
    title: `第${String(id)}讲 线性代数`,
    transcripts: [{ id: 's', startTime: 0.5, endTime: 1.25, text: '矩阵的秩 \ud800' }],
    notes: '<p data-time="3">笔记</p>',
    ...extra,
  }
}

const library = (topics: unknown[], activeTopicId: unknown = null): Library => ({
  state: { topics, activeTopicId },
  version: 6,
})

afterEach(() => vi.restoreAllMocks())

describe('createLibraryStorage', () => {
  it.each<[string, Library]>([
    ['an empty library', library([])],
    ['topics with values JSON rewrites', library([topic('a', { n: [NaN, -0, 1e21] }), topic('b')])],
    ['two topics with one id', library([topic('same'), topic('same', { notes: 'other' })], 'same')],
    ['topics without ids and non-objects', library([topic(undefined), null, 3, 'x', topic('')])],
    ['an id that looks like a position', library([topic(undefined), topic('#0')])],
    ['members in another order', { version: 0, state: { extra: [1], topics: [topic('a')] } }],
  ])('stores %s so that it reads back as the same text', (_name, value) => {
    const memory = recordingHost()
    createLibraryStorage(memory.host).setItem(KEY, value)
    expect(memory.data.has(KEY)).toBe(false)
    expect(readLibraryText(memory.host)).toBe(JSON.stringify(value))
    // A new page load reads the same record.
    const loaded = createLibraryStorage(memory.host).getItem(KEY) as Library
    expect(JSON.stringify(loaded)).toBe(JSON.stringify(value))
  })

  it('keeps a record without a topic list whole', () => {
    const memory = recordingHost()
    const value = { state: { topics: 'none' }, version: 0 } as Library
    createLibraryStorage(memory.host).setItem(KEY, value)
    expect([...memory.data.keys()]).toEqual([KEY])
    expect(readLibraryText(memory.host)).toBe(JSON.stringify(value))
  })

  it('writes the changed topic alone, serialising that topic alone after a load', () => {
    const memory = recordingHost()
    const topics = Array.from({ length: 5 }, (_, i) => topic(`t${i}`))
    createLibraryStorage(memory.host).setItem(KEY, library(topics, 't0'))

    const storage = createLibraryStorage(memory.host)
    const loaded = storage.getItem(KEY) as { state: { topics: object[] }; version: number }
    memory.takeCalls()
    const stringify = vi.spyOn(JSON, 'stringify')
    const changed = { ...loaded.state.topics[2], notes: '<p>新的笔记</p>' }
    const next = loaded.state.topics.map((t, i) => (i === 2 ? changed : t))
    storage.setItem(KEY, library(next, 't0'))
    // Member by member, and never the notes: nothing of the other topics, not even a member.
    const others = next.filter((t) => t !== changed)
    const serialised = stringify.mock.calls.map(([arg]) => arg)
    expect(serialised.filter((arg) => others.some((t) => t === arg))).toEqual([])
    expect(serialised).not.toContain(changed.notes)
    expect(serialised).toContain((changed as unknown as { transcripts: unknown }).transcripts)
    stringify.mockRestore()
    // The order and the rest of the record are as they were: the index stays.
    expect(memory.takeCalls()).toEqual([`set ${notesOf('t2')}`, `set ${entry('t2')}`].sort())
    expect(memory.data.get(notesOf('t2'))).toBe('<p>新的笔记</p>')

    // The same record again writes nothing; another open topic rewrites the index only.
    storage.setItem(KEY, library(next, 't0'))
    expect(memory.takeCalls()).toEqual([])
    storage.setItem(KEY, library(next, 't3'))
    expect(memory.takeCalls()).toEqual([`set ${INDEX}`].sort())
    expect(readLibraryText(memory.host)).toBe(JSON.stringify(library(next, 't3')))
  })

  it.each<[string, Record<string, unknown>, string[]]>([
    // Unchanged, they go with it all the same: a failed write of theirs is told only to the next.
    ['a change beside the notes', { lastPlaybackTime: 12 }, ['notes', 'entry']],
    [
      'a longer title moves where the notes go',
      { title: '更长的标题' },
      ['notes', 'entry', 'index'],
    ],
    ['new notes are written as they are', { notes: '<p>"引号"</p>' }, ['notes', 'entry']],
    ['notes that are no text go back in', { notes: null }, ['notes gone', 'entry', 'index']],
  ])('keeps the notes apart from their topic: %s', (_name, patch, written) => {
    const memory = recordingHost()
    const storage = createLibraryStorage(memory.host)
    const [a, b] = [topic('a', { lastPlaybackTime: 0 }), topic('b')]
    storage.setItem(KEY, library([a, b]))
    memory.takeCalls()
    const next = library([{ ...a, ...patch }, b])
    storage.setItem(KEY, next)
    const names: Record<string, string> = {
      [`set ${entry('a')}`]: 'entry',
      [`set ${notesOf('a')}`]: 'notes',
      [`remove ${notesOf('a')}`]: 'notes gone',
      [`set ${INDEX}`]: 'index',
    }
    expect(
      memory
        .takeCalls()
        .map((call) => names[call] ?? call)
        .sort(),
    ).toEqual([...written].sort())
    expect(readLibraryText(memory.host)).toBe(JSON.stringify(next))
    expect(JSON.stringify(createLibraryStorage(memory.host).getItem(KEY))).toBe(
      JSON.stringify(next),
    )
  })

  it("tells a refused notes write at the topic's next change, whatever it changes", () => {
    const memory = recordingHost()
    const storage = createLibraryStorage(memory.host)
    const a = topic('a', { lastPlaybackTime: 0 })
    storage.setItem(KEY, library([a]))
    memory.refuseWritesOf(notesOf('a'))
    expect(() => storage.setItem(KEY, library([{ ...a, lastPlaybackTime: 2 }]))).toThrow(
      'storage write failed: refused',
    )
  })

  it('writes notes handed over as blocks as those blocks, at every change of their topic', () => {
    const memory = recordingHost()
    const storage = createLibraryStorage(memory.host)
    const [a, b] = [topic('a', { lastPlaybackTime: 0 }), topic('b')]
    storage.setItem(KEY, library([a, b]))
    memory.takeCalls()
    const blocks = ['<p>第一段 "引号"</p>', '<div data-type="snapshotCard"></div>', '<p>\ud800</p>']
    let notes = ''
    for (const block of blocks) notes += block
    // Handed over for another topic: not these notes.
    handNotesPieces('b', notes, blocks)
    // Writes the change; gives how the notes of topic a went: 'set' whole or as 'pieces'.
    let other = b
    const run = (patch: Record<string, unknown>) => {
      const next = library([{ ...a, ...patch }, other])
      storage.setItem(KEY, next)
      expect(readLibraryText(memory.host)).toBe(JSON.stringify(next))
      const calls = memory.takeCalls()
      return calls.find((call) => call.endsWith(` ${notesOf('a')}`))?.split(' ')[0]
    }
    expect(run({ notes })).toBe('set')
    expect(run({ notes, lastPlaybackTime: 1 })).toBe('set')
    // Still handed over for that topic.
    other = { ...b, notes }
    storage.setItem(KEY, library([{ ...a, notes, lastPlaybackTime: 1 }, other]))
    expect(memory.takeCalls()).toContain(`pieces ${notesOf('b')}`)
    handNotesPieces('a', notes, blocks)
    expect(run({ notes, lastPlaybackTime: 2 })).toBe('pieces')
    expect(run({ notes, lastPlaybackTime: 3 })).toBe('pieces')
    // Notes written by something else (the reset) go whole.
    expect(run({ notes: '<p></p>', lastPlaybackTime: 4 })).toBe('set')
    // A refused write of the blocks is told at the topic's next change, as any notes write.
    handNotesPieces('a', notes, blocks)
    memory.refuseWritesOf(notesOf('a'))
    expect(() => run({ notes, lastPlaybackTime: 6 })).toThrow('storage write failed: refused')
    // Not taken, so written again, as those blocks, at the next change.
    memory.refuseWritesOf(null)
    expect(run({ notes, lastPlaybackTime: 7 })).toBe('pieces')
    expect(memory.data.get(notesOf('a'))).toBe(notes)
  })

  it('loads a library whose entries hold their notes, and moves them apart at a change', () => {
    const [a, b] = [topic('a'), topic('b')]
    const old = library([a, b], 'a')
    const { before, after } = {
      before: '{"state":{"topics":',
      after: ',"activeTopicId":"a"},"version":6}',
    }
    const memory = recordingHost({
      [INDEX]: JSON.stringify({ before, after, topics: ['a', 'b'] }),
      [entry('a')]: JSON.stringify(a),
      [entry('b')]: JSON.stringify(b),
    })
    expect(readLibraryText(memory.host)).toBe(JSON.stringify(old))
    const storage = createLibraryStorage(memory.host)
    const loaded = storage.getItem(KEY) as { state: { topics: object[] }; version: number }
    expect(loaded).toEqual(old)
    const next = library(
      [{ ...loaded.state.topics[0], lastPlaybackTime: 3 }, loaded.state.topics[1]],
      'a',
    )
    storage.setItem(KEY, next)
    expect(memory.takeCalls()).toEqual(
      [`set ${notesOf('a')}`, `set ${entry('a')}`, `set ${INDEX}`].sort(),
    )
    expect(memory.data.get(entry('b'))).toBe(JSON.stringify(b))
    expect(readLibraryText(memory.host)).toBe(JSON.stringify(next))
  })

  it('adds and removes one entry per added and deleted topic', () => {
    const memory = recordingHost()
    const storage = createLibraryStorage(memory.host)
    const [a, b, c] = [topic('a'), topic('b'), topic('c')]
    storage.setItem(KEY, library([a, b]))
    memory.takeCalls()
    storage.setItem(KEY, library([c, a]))
    expect(memory.takeCalls()).toEqual(
      [
        `set ${notesOf('c')}`,
        `set ${entry('c')}`,
        `remove ${entry('b')}`,
        `remove ${notesOf('b')}`,
        `set ${INDEX}`,
      ].sort(),
    )
    expect(readLibraryText(memory.host)).toBe(JSON.stringify(library([c, a])))
  })

  it('takes over a library stored as one value at its first change, in that one write', () => {
    const old = library([topic('a'), topic('b')], 'b')
    const memory = recordingHost({ [KEY]: JSON.stringify(old) })
    const storage = createLibraryStorage(memory.host)
    const loaded = storage.getItem(KEY) as Library
    expect(loaded).toEqual(old)
    expect(memory.takeCalls()).toEqual([])
    storage.setItem(KEY, loaded)
    expect(memory.takeCalls()).toEqual(
      [
        `set ${notesOf('a')}`,
        `set ${entry('a')}`,
        `set ${notesOf('b')}`,
        `set ${entry('b')}`,
        `set ${INDEX}`,
        `remove ${KEY}`,
      ].sort(),
    )
    expect(readLibraryText(memory.host)).toBe(JSON.stringify(old))
  })

  it('hands over every piece of a change when one is refused, then throws the refusal', () => {
    const memory = recordingHost()
    const storage = createLibraryStorage(memory.host)
    const [a, b] = [topic('a'), topic('b')]
    storage.setItem(KEY, library([a, b]))
    memory.takeCalls()
    memory.refuseWritesOf(entry('a'))
    const next = library(
      [
        { ...a, notes: '1' },
        { ...b, notes: '2' },
      ],
      'a',
    )
    expect(() => storage.setItem(KEY, next)).toThrow('storage write failed: refused')
    expect(memory.takeCalls()).toEqual(
      [
        `set ${notesOf('a')}`,
        `set ${entry('a')}`,
        `set ${notesOf('b')}`,
        `set ${entry('b')}`,
        `set ${INDEX}`,
      ].sort(),
    )
    expect(readLibraryText(memory.host)).toBe(JSON.stringify(next))
  })

  it('reads a damaged library as far as it goes and refuses a damaged index', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined)
    const memory = recordingHost()
    createLibraryStorage(memory.host).setItem(KEY, library([topic('a'), topic('b'), topic('c')]))
    memory.data.delete(entry('a'))
    memory.data.set(entry('b'), '{"id":"b",')
    const loaded = createLibraryStorage(memory.host).getItem(KEY) as Library
    expect((loaded.state as { topics: unknown[] }).topics).toEqual(['{"id":"b",', topic('c')])
    // The missing entry, and the notes that have no place in the damaged one.
    expect(warn).toHaveBeenCalledTimes(2)
    // A copy of the damage keeps those notes too.
    const notes = JSON.stringify(topic('b').notes)
    expect(readLibraryText(memory.host)).toBe(
      JSON.stringify(library([])).replace(
        '[]',
        `[{"id":"b",,${notes},${JSON.stringify(topic('c'))}]`,
      ),
    )

    // Without the keys of the entries to rebuild it from, an index that says no library is refused.
    for (const damaged of [
      '{',
      '{"before":"{","after":"}"}',
      '{"before":"","after":"","topics":[]}',
    ])
      expect(() =>
        createLibraryStorage(withoutKeys(recordingHost({ [INDEX]: damaged }).host)).getItem(KEY),
      ).toThrow(SyntaxError)
    // A notes place that is no place costs that place only.
    const offset =
      '{"before":"{\\"state\\":{\\"topics\\":","after":"}}","topics":[],"notes":{"a":-1}}'
    expect(createLibraryStorage(recordingHost({ [INDEX]: offset }).host).getItem(KEY)).toEqual({
      state: { topics: [] },
    })
  })

  it('removes the whole library', () => {
    const memory = recordingHost()
    const storage = createLibraryStorage(memory.host)
    storage.setItem(KEY, library([topic('a'), topic('b')]))
    storage.removeItem(KEY)
    expect([...memory.data.keys()]).toEqual([])
    expect(storage.getItem(KEY)).toBeNull()
  })
})

describe('createLibraryStorage: the heads read at start', () => {
  const head = (name: string) => storageKeys.topicHeadPrefix + name
  // A lecture-like topic whose transcript, outline and mind map are bulky: read late.
  const lecture = (id: string, extra: Record<string, unknown> = {}): Record<string, unknown> =>
    topic(id, {
      transcripts: Array.from({ length: 40 }, (_, i) => ({
        id: `${id}-${i}`,
        startTime: i,
        endTime: i + 1,
        text: `第${i}句 "引号" \\ 矩阵 \ud800`,
      })),
      lastPlaybackTime: 0,
      outline: `# ${id}\n${'- 要点\n'.repeat(300)}`,
      mindmap: { nodes: [{ id: 'root', label: 'x'.repeat(2000) }], edges: [] },
      ...extra,
    })
  type Loaded = { state: { topics: Record<string, unknown>[] } }
  const entryReads = (getItem: { mock: { calls: unknown[][] } }) =>
    getItem.mock.calls.filter(([key]) => String(key).startsWith(storageKeys.topicEntryPrefix))
      .length

  it('loads the library from the heads and reads an entry only when a bulky member is read', () => {
    const memory = recordingHost()
    const value = library([lecture('a'), lecture('b', { notes: null }), topic('c')], 'a')
    createLibraryStorage(memory.host).setItem(KEY, value)
    expect(memory.data.has(head('a')) && memory.data.has(head('b'))).toBe(true)
    // Nothing bulky to leave for later: no head, and the entry is read at start.
    expect(memory.data.has(head('c'))).toBe(false)

    const getItem = vi.spyOn(memory.host, 'getItem')
    const loaded = createLibraryStorage(memory.host).getItem(KEY) as Loaded
    expect(entryReads(getItem)).toBe(1)
    const [a, b] = loaded.state.topics as [Record<string, unknown>, Record<string, unknown>]
    expect([a.title, a.notes, b.notes]).toEqual([lecture('a').title, lecture('a').notes, null])
    expect(entryReads(getItem)).toBe(1)
    expect(a.transcripts).toEqual(lecture('a').transcripts)
    expect(a.outline).toBe(lecture('a').outline)
    expect(entryReads(getItem)).toBe(2)
    // Keys in their order, every value as stored.
    expect(JSON.stringify(loaded)).toBe(JSON.stringify(value))
    expect(entryReads(getItem)).toBe(3)
  })

  it("reads a replaced or deleted topic's bulky members before its entry goes", () => {
    const memory = recordingHost()
    const [a, b] = [lecture('a'), lecture('b')]
    createLibraryStorage(memory.host).setItem(KEY, library([a, b]))
    const storage = createLibraryStorage(memory.host)
    const loaded = (storage.getItem(KEY) as Loaded).state.topics
    const [oldA, oldB] = loaded as [Record<string, unknown>, Record<string, unknown>]
    // A new record of the same id that was not made from the old one, and a deletion.
    storage.setItem(KEY, library([lecture('a', { transcripts: [], outline: '' })]))
    expect(memory.data.has(entry('b')) || memory.data.has(head('b'))).toBe(false)
    expect(oldA.transcripts).toEqual(a.transcripts)
    expect(oldB.outline).toBe(b.outline)
    expect(JSON.stringify(createLibraryStorage(memory.host).getItem(KEY))).toBe(
      JSON.stringify(library([lecture('a', { transcripts: [], outline: '' })])),
    )
  })

  it.each<[string, (data: Map<string, string>) => void]>([
    ['the head is missing', (data) => data.delete(head('a'))],
    ['the head is not JSON', (data) => data.set(head('a'), '{"length":')],
    [
      'the head has no bulky member',
      (data) => data.set(head('a'), '{"length":9,"late":[],"light":"{}"}'),
    ],
    [
      'the head names a stretch past its entry',
      (data) => {
        const h = JSON.parse(data.get(head('a')) ?? '') as { late: number[][] }
        ;(h.late[0] as number[])[2] = 1e9
        data.set(head('a'), JSON.stringify(h))
      },
    ],
    ['the notes are missing', (data) => data.delete(notesOf('a'))],
  ])('reads the entry whole where %s', (_name, damage) => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined)
    const memory = recordingHost()
    const value = library([lecture('a')])
    createLibraryStorage(memory.host).setItem(KEY, value)
    damage(memory.data)
    const expected = createLibraryStorage(
      recordingHost(
        Object.fromEntries(
          [...memory.data].filter(([key]) => !key.startsWith(storageKeys.topicHeadPrefix)),
        ),
      ).host,
    ).getItem(KEY)
    const storage = createLibraryStorage(memory.host)
    expect(JSON.stringify(storage.getItem(KEY))).toBe(JSON.stringify(expected))
    // The next change of the topic writes a head that reads again.
    const loaded = (storage.getItem(KEY) as Loaded).state.topics[0] as Record<string, unknown>
    storage.setItem(KEY, library([{ ...loaded, lastPlaybackTime: 5 }]))
    const getItem = vi.spyOn(memory.host, 'getItem')
    const again = createLibraryStorage(memory.host).getItem(KEY) as Loaded
    expect(entryReads(getItem)).toBe(0)
    expect(again.state.topics[0]?.lastPlaybackTime).toBe(5)
  })

  it.each<[string, (text: string) => string, boolean]>([
    // As an older build may leave it: the entry changed, its head not.
    ['its small members changed', (text) => text.replace('线性代数', '线性方程'), true],
    [
      'of another length',
      (text) => text.replace('"lastPlaybackTime":0', '"lastPlaybackTime":10'),
      true,
    ],
    ['a bulky member changed in place', (text) => text.replace('第3句', '第三句'), false],
  ])('takes the bulky members from the entry as stored where %s', (_name, change, warned) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined)
    const memory = recordingHost()
    createLibraryStorage(memory.host).setItem(KEY, library([lecture('a')]))
    const changed = change(memory.data.get(entry('a')) ?? '')
    memory.data.set(entry('a'), changed)
    const loaded = (createLibraryStorage(memory.host).getItem(KEY) as Loaded).state.topics[0]
    const truth = JSON.parse(changed) as Record<string, unknown>
    expect(loaded?.transcripts).toEqual(truth.transcripts)
    expect(loaded?.outline).toEqual(truth.outline)
    expect(warn.mock.calls.some(([text]) => String(text).includes('does not fit its head'))).toBe(
      warned,
    )
  })

  it('reads a library from before the heads whole and writes their heads as it loads', () => {
    const memory = recordingHost()
    const value = library([lecture('a'), lecture('b'), lecture('c', { notes: null })])
    createLibraryStorage(memory.host).setItem(KEY, value)
    // An index and entries as builds before the heads wrote them.
    const index = JSON.parse(memory.data.get(INDEX) ?? '') as Record<string, unknown>
    delete index.heads
    memory.data.set(INDEX, JSON.stringify(index))
    for (const name of ['a', 'b', 'c']) memory.data.delete(head(name))
    const entries = ['a', 'b', 'c'].map((name) => memory.data.get(entry(name)))
    memory.takeCalls()

    const loaded = createLibraryStorage(memory.host).getItem(KEY) as Loaded
    expect(JSON.stringify(loaded)).toBe(JSON.stringify(value))
    expect(memory.takeCalls()).toEqual(
      [`set ${head('a')}`, `set ${head('b')}`, `set ${head('c')}`, `set ${INDEX}`].sort(),
    )
    expect(['a', 'b', 'c'].map((name) => memory.data.get(entry(name)))).toEqual(entries)
    expect(readLibraryText(memory.host)).toBe(JSON.stringify(value))
    const getItem = vi.spyOn(memory.host, 'getItem')
    const again = createLibraryStorage(memory.host).getItem(KEY) as Loaded
    expect(entryReads(getItem)).toBe(0)
    expect(JSON.stringify(again)).toBe(JSON.stringify(value))
  })

  it('writes no head for an entry that holds its notes or does not parse, nor where refused', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined)
    const a = lecture('a')
    const memory = recordingHost({
      [INDEX]: JSON.stringify({
        before: '{"state":{"topics":',
        after: '},"version":6}',
        topics: ['a'],
      }),
      [entry('a')]: JSON.stringify(a),
    })
    const loaded = createLibraryStorage(memory.host).getItem(KEY) as Loaded
    expect(loaded.state.topics[0]).toEqual(a)
    expect(memory.takeCalls()).toEqual([])
    // Shaped as JSON where the bulky members are found, and still not JSON.
    const damaged = JSON.stringify({ ...a, notes: null }).replace(
      '"lastPlaybackTime":0',
      '"lastPlaybackTime":0..1',
    )
    memory.data.set(entry('a'), damaged)
    createLibraryStorage(memory.host).getItem(KEY)
    expect(memory.takeCalls()).toEqual([])

    const refused = recordingHost()
    createLibraryStorage(refused.host).setItem(KEY, library([lecture('b')]))
    refused.data.delete(head('b'))
    refused.refuseWritesOf(head('b'))
    const storage = createLibraryStorage(refused.host)
    expect(JSON.stringify(storage.getItem(KEY))).toBe(JSON.stringify(library([lecture('b')])))
    expect(warn).toHaveBeenCalledWith(
      '[Store] The heads of the stored topics were not written:',
      expect.any(Error),
    )
  })

  it('removes the heads with the library', () => {
    const memory = recordingHost()
    const storage = createLibraryStorage(memory.host)
    storage.setItem(KEY, library([lecture('a')]))
    const loaded = createLibraryStorage(memory.host)
    const [a] = (loaded.getItem(KEY) as Loaded).state.topics
    loaded.removeItem(KEY)
    expect([...memory.data.keys()]).toEqual([])
    expect(a?.transcripts).toEqual(lecture('a').transcripts)
  })
})

describe('createLibraryStorage: a damaged index', () => {
  const lecture = (id: string) =>
    topic(id, {
      transcripts: Array.from({ length: 40 }, (_, i) => ({ id: `${id}${i}`, text: `第${i}句` })),
    })
  const value = library([lecture('c'), lecture('a'), topic('b')], 'a')
  const stored = () => {
    const double = hostStorageDouble()
    createLibraryStorage(double.host).setItem(KEY, value)
    double.endTask()
    return double
  }
  const indexOf = (double: ReturnType<typeof hostStorageDouble>) =>
    JSON.parse(double.disk.get(INDEX) ?? '') as Record<string, unknown>

  it.each<[string, (index: Record<string, unknown>) => unknown]>([
    ['a head listed as no name', (index) => ({ ...index, heads: ['c', 5, 'a'] })],
    ['heads that are no list', (index) => ({ ...index, heads: 'c' })],
    [
      'a negative notes place',
      (index) => ({ ...index, notes: { ...(index.notes as object), a: -1 } }),
    ],
    [
      'a notes place between characters',
      (index) => ({ ...index, notes: { ...(index.notes as object), b: 2.5 } }),
    ],
    ['notes places that are no record', (index) => ({ ...index, notes: [1] })],
  ])('costs %s that shortcut only', (_name, damage) => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined)
    const double = stored()
    double.disk.set(INDEX, JSON.stringify(damage(indexOf(double))))
    const onDamage = vi.fn()
    const loaded = createLibraryStorage(double.host, { onDamage }).getItem(KEY)
    expect(JSON.stringify(loaded)).toBe(JSON.stringify(value))
    expect(readLibraryText(double.host)).toBe(JSON.stringify(value))
    expect(onDamage).not.toHaveBeenCalled()
  })

  it.each<[string, (text: string) => string, string[], string]>([
    [
      'cut after its topic list',
      (text) => text.slice(0, text.indexOf('"notes"') + 12),
      ['c', 'a', 'b'],
      'a',
    ],
    [
      'cut inside its topic list',
      (text) => text.slice(0, text.indexOf('"a"') + 2),
      ['c', 'a', 'b'],
      'a',
    ],
    [
      'cut before its topic list',
      (text) => text.slice(0, text.indexOf('"topics"')),
      ['a', 'b', 'c'],
      'a',
    ],
    ['with no frame left', (text) => text.slice(0, 12), ['a', 'b', 'c'], 'none'],
  ])(
    'rebuilds an index %s from the entries, in the order it still gives, and keeps that library as the copy',
    (_name, damage, order, frame) => {
      vi.spyOn(console, 'warn').mockImplementation(() => undefined)
      const double = stored()
      double.disk.set(INDEX, damage(double.disk.get(INDEX) ?? ''))
      const onDamage = vi.fn(() => readLibraryText(double.host))
      const storage = createLibraryStorage(double.host, { onDamage })
      const loaded = storage.getItem(KEY) as Library
      const topics = (value.state as { topics: { id: string }[] }).topics
      const byId = new Map(topics.map((t) => [t.id, t]))
      const expected = library(
        order.map((id) => byId.get(id)),
        frame === 'a' ? 'a' : null,
      )
      expect(JSON.stringify(loaded)).toBe(JSON.stringify(expected))
      // The copy kept is the library, not the index text.
      expect(onDamage.mock.results[0]?.value).toBe(JSON.stringify(expected))
      // The next change writes an index over it; every entry stays reachable.
      storage.setItem(KEY, loaded)
      double.endTask()
      expect(JSON.stringify(createLibraryStorage(double.host).getItem(KEY))).toBe(
        JSON.stringify(expected),
      )
    },
  )
})

describe('createLibraryStorage: what is stored', () => {
  it.each<[string, string]>([
    ['an added topic', 'added'],
    ['a deleted topic', 'deleted'],
  ])('writes %s again at the next change when a call of its change threw', (_name, change) => {
    const double = hostStorageDouble()
    const storage = createLibraryStorage(double.host)
    const [a, b, c] = [topic('a'), topic('b'), topic('c')]
    storage.setItem(KEY, library([a, b]))
    double.endTask()
    // A storage that could not take the call: not accepted, so not known to be stored.
    const setItem = vi.spyOn(double.host, 'setItem').mockImplementationOnce(() => {
      throw new Error('storage is not open')
    })
    const first = change === 'added' ? library([c, a, b]) : library([a])
    expect(() => storage.setItem(KEY, first)).toThrow('storage is not open')
    setItem.mockRestore()
    double.endTask()
    // Another topic's change: the first change is written with it.
    const next =
      change === 'added' ? library([c, { ...a, notes: '改' }, b]) : library([{ ...a, notes: '改' }])
    storage.setItem(KEY, next)
    double.endTask()
    expect(JSON.stringify(createLibraryStorage(double.host).getItem(KEY))).toBe(
      JSON.stringify(next),
    )
    expect(double.host.keys(storageKeys.topicEntryPrefix)).toEqual(
      (next.state as { topics: { id: string }[] }).topics.map((t) => entry(t.id)).sort(),
    )
  })
})

describe('createLibraryStorage: the keys it lists while a commit lands', () => {
  type Step = ['set' | 'remove', 'held' | 'queued']
  it.each<[string, Step[], boolean]>([
    ['set in a held batch', [['set', 'held']], true],
    ['removed in a held batch', [['remove', 'held']], false],
    ['set in the batch of this task', [['set', 'queued']], true],
    ['removed in the batch of this task', [['remove', 'queued']], false],
    [
      'set while held, then removed',
      [
        ['set', 'held'],
        ['remove', 'queued'],
      ],
      false,
    ],
    [
      'removed while held, then set again',
      [
        ['remove', 'held'],
        ['set', 'queued'],
      ],
      true,
    ],
  ])('finds an entry %s as the disk will hold it', (_name, steps, listed) => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined)
    const double = hostStorageDouble()
    const n = topic('n', { notes: null })
    createLibraryStorage(double.host).setItem(KEY, library([topic('a'), n]))
    double.endTask()
    double.failWrites('storage write failed: database is locked')
    for (const [change, when] of steps) {
      if (change === 'set') double.host.setItem(entry('n'), JSON.stringify(n))
      else double.host.removeItem(entry('n'))
      if (when === 'held') double.endTask()
    }
    // The index does not read: the load rebuilds it from the keys it lists.
    double.failReads(INDEX, storageDamagedError())
    const loaded = createLibraryStorage(double.host).getItem(KEY) as Library
    const ids = (loaded.state as { topics: { id: string }[] }).topics.map((t) => t.id)
    expect(ids).toEqual(listed ? ['a', 'n'] : ['a'])
  })

  it('fails the load, not the library, when the keys cannot be listed', () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined)
    const double = hostStorageDouble()
    createLibraryStorage(double.host).setItem(KEY, library([topic('a')]))
    double.endTask()
    double.failKeys(storageBusyError())
    const storage = createLibraryStorage(double.host)
    expect(storage.getItem(KEY)).toBeNull()
    expect(() => storage.setItem(KEY, library([topic('new')]))).toThrow(
      'storage write refused: the library has not been read yet',
    )
    double.endTask()
    double.failKeys(null)
    expect(JSON.stringify(createLibraryStorage(double.host).getItem(KEY))).toBe(
      JSON.stringify(library([topic('a')])),
    )
  })
})
