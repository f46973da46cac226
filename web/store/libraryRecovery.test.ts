// The library against a storage that behaves as the host's does under failures: writes refused
// for a while (a full disk, a lock held elsewhere), a crash while they are, values that do not
// read. What a restart reads must be a state the page had at a task boundary; nothing the page
// showed as saved is lost once the storage recovers; no topic the student kept goes.
import { afterEach, describe, expect, it, vi } from 'vitest'
import { storageKeys } from './keys'
import { createLibraryStorage, readLibraryText } from './libraryStorage'
import { useStorageHealth } from './storageHealth'
import type { Topic } from './types'
import {
  hostStorageDouble,
  type HostStorageDouble,
  storageBusyError,
  storageDamagedError,
} from '../testing/hostStorageDouble'
import { installMemoryStorage } from '../testing/testStorage'

const KEY = storageKeys.topicStore
const entry = (name: string) => storageKeys.topicEntryPrefix + name
const notesOf = (name: string) => storageKeys.topicNotesPrefix + name
const head = (name: string) => storageKeys.topicHeadPrefix + name

// A lecture as the store keeps it; its transcript is bulky, so it has a head and is read late.
const lecture = (id: string, title: string): Topic =>
  ({
    id,
    title,
    transcripts: Array.from({ length: 40 }, (_, i) => ({
      id: `${id}-${i}`,
      startTime: i,
      endTime: i + 1,
      text: `第${i}句 矩阵的秩 "引号"`,
    })),
    outline: '',
    notes: `<p data-time="3">${title}的笔记</p>`,
    qaSessions: [{ id: `${id}-s`, title: '会话', messages: [], createdAt: 1, updatedAt: 1 }],
    activeQASessionId: `${id}-s`,
    qaList: [],
    createdAt: 1,
    updatedAt: 1,
  }) as unknown as Topic

const stored = () => ({
  state: {
    topics: [lecture('a', '第一讲'), lecture('b', '第二讲'), lecture('c', '第三讲')],
    activeTopicId: 'a',
  },
  version: 6,
})

// A profile holding the three lectures, on disk.
function profile(): HostStorageDouble {
  const double = hostStorageDouble({ [storageKeys.localStorageCopied]: '1' })
  createLibraryStorage(double.host).setItem(KEY, stored())
  double.endTask()
  return double
}

// A page load over `disk`: every store module evaluated afresh.
async function startPage(double: HostStorageDouble) {
  vi.resetModules()
  installMemoryStorage()
  window.__ORVANTA_STORAGE__ = double.host
  const { useTopicStore } = await import('./topicStore')
  const health = await import('./storageHealth')
  return { store: useTopicStore, health: health.useStorageHealth }
}

type Store = Awaited<ReturnType<typeof startPage>>['store']

// What the page holds of the library, as it would be stored.
const pageState = (store: Store) => {
  const { topics, activeTopicId } = store.getState()
  return JSON.stringify({ topics, activeTopicId })
}

afterEach(() => {
  delete window.__ORVANTA_STORAGE__
  vi.useRealTimers()
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
  useStorageHealth.setState({ unreadableTopics: [], writeFailure: null, loadFailure: null })
})

let counter = 0
const changes: Record<string, (store: Store) => void> = {
  'an outline arriving': (store) =>
    store.getState().updateTopic('b', { outline: `# 提纲${++counter}\n${'- 要点\n'.repeat(300)}` }),
  'notes saved': (store) => store.getState().updateTopicNotes('a', `<p>新笔记${++counter}</p>`),
  'a chat message': (store) =>
    void store.getState().addQAMessage('b', {
      role: 'user',
      content: `问题${++counter}`,
      format: 'plain',
      status: 'done',
    }),
  'a rename': (store) => store.getState().updateTopic('c', { title: `改名${++counter}` }),
  'a topic added': (store) =>
    void store.getState().addTopic({ title: `新的一讲${++counter}`, notes: '<p>新</p>' }),
  'a topic deleted': (store) => {
    const last = store.getState().topics.at(-1)
    if (last) store.getState().deleteTopic(last.id)
  },
  'a head removed': (store) => {
    const withHead = store.getState().topics.find((t) => (t.transcripts?.length ?? 0) > 0)
    if (withHead) store.getState().updateTopic(withHead.id, { transcripts: [] })
  },
}
const names = Object.keys(changes)
const cases = names.flatMap((x) =>
  names.flatMap((y) =>
    (['after recovery', 'after a crash mid-failure'] as const).map((end) => [x, y, end] as const),
  ),
)

describe('the library while writes fail', () => {
  it.each(cases)('fails during %s, then %s, then restarts %s', async (x, y, end) => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined)
    const double = profile()
    const { store } = await startPage(double)
    double.endTask()
    const before = pageState(store)

    double.failWrites('storage write failed: database or disk is full')
    changes[x]?.(store)
    double.endTask()
    changes[y]?.(store)
    double.endTask()
    const shown = pageState(store)
    expect(double.reported).toEqual(['storage write failed: database or disk is full'])
    // Reads see what is held: the page's state, were it read now.
    expect(readLibraryText(double.host)).toBe(
      JSON.stringify({ state: JSON.parse(shown) as unknown, version: 6 }),
    )

    if (end === 'after recovery') {
      double.failWrites(null)
      double.endTask()
      expect(double.reported.at(-1)).toBeNull()
    } else double.crash()

    const restarted = await startPage(hostStorageDouble(double.disk))
    const loaded = pageState(restarted.store)
    expect(loaded).toBe(end === 'after recovery' ? shown : before)
    // Never emptied notes, no topic silently gone.
    for (const topic of restarted.store.getState().topics) expect(topic.notes).toMatch(/^<p/)
  })
})

// Reads that throw, as the host throws them, for the values of lecture b or the index.
// (An entry is read at load where its topic has no head: read late, it is the case further down.)
const unreadable = [
  ['an entry damaged on disk', entry('b'), storageDamagedError, 'hidden'],
  ['an entry under a lock', entry('b'), storageBusyError, 'hidden'],
  ['a notes entry damaged on disk', notesOf('b'), storageDamagedError, 'hidden'],
  ['a notes entry under a lock', notesOf('b'), storageBusyError, 'hidden'],
  ['a head damaged on disk', head('b'), storageDamagedError, 'shown'],
] as const

describe('the library with a value that does not read', () => {
  it.each(unreadable)(
    'with %s loads every sound topic, keeps its bytes through an import and restarts, and reads it again once it reads',
    async (_name, key, error, b) => {
      vi.spyOn(console, 'warn').mockImplementation(() => undefined)
      const double = profile()
      if (key === entry('b')) double.disk.delete(head('b'))
      const bytes = double.disk.get(key)
      const others = [entry('b'), notesOf('b'), head('b')].map((k) => double.disk.get(k))
      double.failReads(key, error())
      const page = await startPage(double)
      const ids = () => page.store.getState().topics.map((t) => t.id)
      expect(ids()).toEqual(b === 'hidden' ? ['a', 'c'] : ['a', 'b', 'c'])
      expect(page.health.getState().unreadableTopics).toEqual(
        b === 'hidden'
          ? [
              {
                name: 'b',
                // Named by its head where that reads.
                title: key === entry('b') ? null : '第二讲',
                message: error().message,
                damaged: error === storageDamagedError,
              },
            ]
          : [],
      )
      // A read failure writes nothing.
      double.endTask()
      expect(double.disk.get(key)).toBe(bytes)

      const added = page.store.getState().addTopic({ title: '新导入的一讲', notes: '<p>新</p>' })
      double.endTask()
      expect(double.disk.get(key)).toBe(bytes)
      expect([entry('b'), notesOf('b'), head('b')].map((k) => double.disk.get(k))).toEqual(others)

      // A restart while it still does not read: every sound topic, the import, the bytes as they were.
      const again = hostStorageDouble(double.disk)
      again.failReads(key, error())
      const second = await startPage(again)
      const sound = ['a', 'c', added, ...(b === 'hidden' ? [] : ['b'])]
      expect(
        second.store
          .getState()
          .topics.map((t) => t.id)
          .sort(),
      ).toEqual(sound.sort())
      expect(again.disk.get(key)).toBe(bytes)

      // Once it reads, the topic is back in its place, as stored.
      const healed = await startPage(hostStorageDouble(again.disk))
      const topics = healed.store.getState().topics
      expect(topics.map((t) => t.id).sort()).toEqual([added, 'a', 'b', 'c'].sort())
      expect(topics.map((t) => t.id)).toEqual([added, 'a', 'b', 'c'])
      expect(JSON.stringify(topics.find((t) => t.id === 'b'))).toBe(
        JSON.stringify(lecture('b', '第二讲')),
      )
      expect(healed.health.getState().unreadableTopics).toEqual([])
    },
  )

  it.each([
    ['an entry', entry('b')],
    ['a notes entry', notesOf('b')],
  ])(
    'reads %s under a lock again on a timer and puts its topic back, writing nothing',
    async (_name, key) => {
      vi.spyOn(console, 'warn').mockImplementation(() => undefined)
      vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
      const double = profile()
      if (key === entry('b')) double.disk.delete(head('b'))
      double.failReads(key, storageBusyError())
      const page = await startPage(double)
      double.endTask()
      const disk = new Map(double.disk)
      // Still locked at the first retry.
      vi.advanceTimersByTime(2_000)
      expect(page.store.getState().topics.map((t) => t.id)).toEqual(['a', 'c'])
      double.failReads(key, null)
      vi.advanceTimersByTime(10_000)
      expect(page.store.getState().topics.map((t) => t.id)).toEqual(['a', 'b', 'c'])
      expect(page.health.getState().unreadableTopics).toEqual([])
      expect(JSON.stringify(page.store.getState().topics[1])).toBe(
        JSON.stringify(lecture('b', '第二讲')),
      )
      double.endTask()
      // Only the index may change: it stops listing the head this test took away.
      const unlike = [...new Set([...disk.keys(), ...double.disk.keys()])].filter(
        (k) => disk.get(k) !== double.disk.get(k),
      )
      expect(unlike).toEqual(key === entry('b') ? [storageKeys.topicIndex] : [])
    },
  )

  it.each([
    ['damaged on disk', storageDamagedError],
    ['under a lock', storageBusyError],
  ])(
    'never repairs a member read late whose entry is %s into its default',
    async (_name, error) => {
      vi.spyOn(console, 'warn').mockImplementation(() => undefined)
      const double = profile()
      const bytes = double.disk.get(entry('b'))
      // Read at load from its head; its entry only when its transcript is read.
      double.failReads(entry('b'), error())
      const page = await startPage(double)
      const b = page.store.getState().topics[1] as Topic
      expect(b.transcripts).toEqual([])
      // Told once the read is over (it may be a render).
      await Promise.resolve()
      expect(page.health.getState().unreadableTopics).toEqual([
        {
          name: 'b',
          title: '第二讲',
          message: error().message,
          damaged: error === storageDamagedError,
        },
      ])
      // A change of it is refused, so nothing shows it as saved; one of another topic is written.
      expect(() => page.store.getState().updateTopic('b', { title: '改名' })).toThrow(
        `storage write refused: the lecture does not read (${error().message})`,
      )
      page.store.getState().updateTopicNotes('a', '<p>改过</p>')
      double.endTask()
      expect(double.disk.get(entry('b'))).toBe(bytes)
      expect(double.disk.get(notesOf('a'))).toBe('<p>改过</p>')
      expect(
        [...double.disk.keys()].filter((k) => k.startsWith(storageKeys.damagedTopicStorePrefix)),
      ).toEqual([])

      const healed = await startPage(hostStorageDouble(double.disk))
      expect(JSON.stringify(healed.store.getState().topics[1])).toBe(
        JSON.stringify(lecture('b', '第二讲')),
      )
    },
  )
})

describe('the library with a lecture whose entry fails when it is read late', () => {
  it('puts the lecture back as stored once a read on the timer succeeds', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined)
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    const double = profile()
    double.failReads(entry('b'), storageBusyError())
    const page = await startPage(double)
    expect(page.store.getState().topics[1]?.transcripts).toEqual([])
    double.failReads(entry('b'), null)
    vi.advanceTimersByTime(2_000)
    const b = page.store.getState().topics[1]
    expect(b?.transcripts).toEqual(lecture('b', '第二讲').transcripts)
    await Promise.resolve()
    expect(page.health.getState().unreadableTopics).toEqual([])
    // Its next change is written again.
    page.store.getState().updateTopic('b', { title: '改名' })
    double.endTask()
    expect(JSON.parse(double.disk.get(entry('b')) ?? '')).toMatchObject({ title: '改名' })
  })
})

describe('a library stored as one value that does not read', () => {
  it('starts empty and never removes nor writes over that value', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined)
    const value = JSON.stringify(stored())
    const double = hostStorageDouble({ [KEY]: value, [storageKeys.localStorageCopied]: '1' })
    double.failReads(KEY, storageDamagedError())
    const page = await startPage(double)
    expect(page.store.getState().topics).toEqual([])
    page.store.getState().addTopic({ title: '新的一讲' })
    double.endTask()
    expect(double.disk.get(KEY)).toBe(value)
  })
})

// Lecture ids not in name order, and one open: what only the index holds.
const shuffled = () => ({
  state: {
    topics: [lecture('c', '第三讲'), lecture('a', '第一讲'), lecture('b', '第二讲')],
    activeTopicId: 'a',
  },
  version: 6,
})
function shuffledProfile(): HostStorageDouble {
  const double = hostStorageDouble({ [storageKeys.localStorageCopied]: '1' })
  createLibraryStorage(double.host).setItem(KEY, shuffled())
  double.endTask()
  return double
}
function singleValueProfile(): HostStorageDouble {
  return hostStorageDouble({
    [storageKeys.localStorageCopied]: '1',
    [KEY]: JSON.stringify(shuffled()),
  })
}
const notesOfAll = (store: Store) =>
  Object.fromEntries(store.getState().topics.map((t) => [t.id, t.notes]))

describe('the library when a read its load makes fails for a while', () => {
  it.each<[string, () => HostStorageDouble, (d: HostStorageDouble, e: Error | null) => void]>([
    ['every read under a lock', shuffledProfile, (d, e) => d.failAllReads(e)],
    ['the index under a lock', shuffledProfile, (d, e) => d.failReads(storageKeys.topicIndex, e)],
    ['the list of keys failing', shuffledProfile, (d, e) => d.failKeys(e)],
    [
      'the one value from before the entries under a lock',
      singleValueProfile,
      (d, e) => d.failReads(KEY, e),
    ],
  ])(
    'with %s shows that it is retrying, writes nothing, and shows the library as stored once it reads',
    async (_name, makeProfile, fail) => {
      vi.spyOn(console, 'warn').mockImplementation(() => undefined)
      vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
      const double = makeProfile()
      const disk = new Map(double.disk)
      fail(double, storageBusyError())
      const page = await startPage(double)
      expect(page.store.getState().topics).toEqual([])
      expect(page.health.getState().loadFailure).toBe(storageBusyError().message)
      // A change now would be written on the strength of nothing read: refused, nothing written.
      expect(() => page.store.getState().setActiveTopic('b')).toThrow(
        `storage write refused: the library has not been read yet (${storageBusyError().message})`,
      )
      double.endTask()
      vi.advanceTimersByTime(1_000)
      double.endTask()
      expect(page.store.getState().topics).toEqual([])
      expect(double.disk).toEqual(disk)

      fail(double, null)
      vi.advanceTimersByTime(2_000)
      expect(page.health.getState().loadFailure).toBeNull()
      expect(page.store.getState().topics.map((t) => t.id)).toEqual(['c', 'a', 'b'])
      expect(page.store.getState().activeTopicId).toBe('a')
      expect(pageState(page.store)).toBe(JSON.stringify(shuffled().state))

      // A change, then a restart: order, open lecture and every notes text as before.
      page.store.getState().updateTopicNotes('b', '<p>第二讲 新笔记</p>')
      double.endTask()
      const expected = pageState(page.store)
      const again = await startPage(hostStorageDouble(double.disk))
      expect(pageState(again.store)).toBe(expected)
      expect(notesOfAll(again.store)).toEqual({
        c: '<p data-time="3">第三讲的笔记</p>',
        a: '<p data-time="3">第一讲的笔记</p>',
        b: '<p>第二讲 新笔记</p>',
      })
    },
  )

  it('keeps a lecture added while the library did not read, and stores it with the library', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined)
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    const double = shuffledProfile()
    double.failAllReads(storageBusyError())
    const page = await startPage(double)
    expect(() => page.store.getState().addTopic({ title: '新的一讲' })).toThrow(
      'storage write refused',
    )
    const added = page.store.getState().topics[0]?.id ?? ''
    double.failAllReads(null)
    vi.advanceTimersByTime(1_000)
    double.endTask()
    expect(page.store.getState().topics.map((t) => t.id)).toEqual([added, 'c', 'a', 'b'])
    const again = await startPage(hostStorageDouble(double.disk))
    expect(again.store.getState().topics.map((t) => t.id)).toEqual([added, 'c', 'a', 'b'])
  })

  it('reads an entry the index does not list, under a lock at start, with its notes once it reads', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined)
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    const double = hostStorageDouble({ [storageKeys.localStorageCopied]: '1' })
    const d = lecture('d', '第四讲')
    createLibraryStorage(double.host).setItem(KEY, {
      state: { ...shuffled().state, topics: [...shuffled().state.topics, d] },
      version: 6,
    })
    double.endTask()
    // Written while its index could not be: the index as it was before d.
    const index = JSON.parse(double.disk.get(storageKeys.topicIndex) ?? '') as {
      topics: string[]
      notes: Record<string, number>
      heads: string[]
    }
    index.topics = index.topics.filter((n) => n !== 'd')
    delete index.notes.d
    index.heads = index.heads.filter((n) => n !== 'd')
    double.disk.set(storageKeys.topicIndex, JSON.stringify(index))
    double.disk.delete(head('d'))
    double.failReads(entry('d'), storageBusyError())
    const page = await startPage(double)
    expect(page.store.getState().topics.map((t) => t.id)).toEqual(['c', 'a', 'b'])
    double.failReads(entry('d'), null)
    vi.advanceTimersByTime(1_000)
    const back = page.store.getState().topics.find((t) => t.id === 'd')
    expect(back?.notes).toBe(d.notes)
    // Its first change keeps the notes the student did not touch.
    page.store.getState().updateTopic('d', { title: '第四讲 改' })
    double.endTask()
    expect(double.disk.get(notesOf('d'))).toBe(d.notes)
    const again = await startPage(hostStorageDouble(double.disk))
    expect(again.store.getState().topics.find((t) => t.id === 'd')?.notes).toBe(d.notes)
  })

  it('keeps a copy of the library with a torn entry that reads only at a retry, as a load keeps one', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined)
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    const double = profile()
    double.disk.delete(head('b'))
    const torn = (double.disk.get(entry('b')) ?? '').slice(0, 200)
    double.disk.set(entry('b'), torn)
    double.failReads(entry('b'), storageBusyError())
    const page = await startPage(double)
    double.failReads(entry('b'), null)
    vi.advanceTimersByTime(1_000)
    const copies = () =>
      [...double.host.keys(storageKeys.damagedTopicStorePrefix)].map((k) => double.host.getItem(k))
    expect(copies()).toHaveLength(1)
    expect(copies()[0]).toContain(torn)
    page.store.getState().updateTopicNotes('a', '<p>改</p>')
    double.endTask()
    expect(copies()[0]).toContain(torn)
  })
})

describe('the library with a damaged index', () => {
  it('sets the damaged row aside at the next change and writes the index anew, order and open lecture kept', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined)
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    const double = shuffledProfile()
    double.damage(storageKeys.topicIndex)
    const page = await startPage(double)
    // Rebuilt from the entries: their names' order, no lecture open.
    expect(page.store.getState().topics.map((t) => t.id)).toEqual(['a', 'b', 'c'])
    page.store.getState().setActiveTopic('b')
    double.endTask()
    expect(double.setAside.has(storageKeys.topicIndex)).toBe(true)
    vi.runOnlyPendingTimers()
    double.endTask()
    expect(double.host.refusedKeys()).toEqual([])
    const again = await startPage(hostStorageDouble(double.disk))
    expect(again.store.getState().topics.map((t) => t.id)).toEqual(['a', 'b', 'c'])
    expect(again.store.getState().activeTopicId).toBe('b')
  })

  it('rebuilds entries without an index, as a crash between its removal and its rewrite leaves them', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined)
    const double = shuffledProfile()
    double.disk.delete(storageKeys.topicIndex)
    const page = await startPage(double)
    expect(page.store.getState().topics.map((t) => t.id)).toEqual(['a', 'b', 'c'])
    expect(notesOfAll(page.store).b).toBe('<p data-time="3">第二讲的笔记</p>')
  })
})

describe('the library with a key the storage refuses for good', () => {
  it('removes a damaged lecture the student deletes, and every other change lands', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined)
    const double = profile()
    double.damage(entry('b'))
    const page = await startPage(double)
    // From its head; its transcript is read late, and that read is damage.
    expect(page.store.getState().topics[1]?.transcripts).toEqual([])
    await Promise.resolve()
    expect(page.health.getState().unreadableTopics).toMatchObject([{ name: 'b', damaged: true }])
    page.store.getState().deleteTopic('b')
    page.store.getState().updateTopicNotes('a', '<p>一 改</p>')
    double.endTask()
    page.store.getState().updateTopicNotes('c', '<p>三 改</p>')
    double.endTask()
    expect(page.health.getState().unreadableTopics).toEqual([])
    expect(double.setAside.has(entry('b'))).toBe(true)
    expect(double.host.refusedKeys()).toEqual([])
    const again = await startPage(hostStorageDouble(double.disk))
    expect(again.store.getState().topics.map((t) => t.id)).toEqual(['a', 'c'])
    expect(notesOfAll(again.store)).toEqual({ a: '<p>一 改</p>', c: '<p>三 改</p>' })
    expect(double.host.keys('orvanta-topic-').filter((k) => k.endsWith(':b'))).toEqual([])
  })

  it.each([
    ['read as damage at load', 'listed'],
    ['refused for good when the load writes it', 'unlisted'],
  ])(
    'never writes over a damaged head (%s): the edited entry lands, the head is set aside and written anew after a restart',
    async (_name, listing) => {
      vi.spyOn(console, 'warn').mockImplementation(() => undefined)
      const double = profile()
      if (listing === 'unlisted') {
        const index = JSON.parse(double.disk.get(storageKeys.topicIndex) ?? '') as {
          heads: string[]
        }
        index.heads = index.heads.filter((n) => n !== 'b')
        double.disk.set(storageKeys.topicIndex, JSON.stringify(index))
      }
      double.damage(head('b'))
      const page = await startPage(double)
      double.endTask()
      expect(double.host.refusedKeys().map((r) => r.key)).toEqual(
        listing === 'unlisted' ? [head('b')] : [],
      )
      page.store.getState().updateTopic('b', { title: '第二讲 改' })
      double.endTask()
      page.store.getState().updateTopicNotes('a', '<p>一 改</p>')
      page.store.getState().updateTopicNotes('c', '<p>三 改</p>')
      double.endTask()
      // One refusal at most, of the head alone; nothing held.
      expect(double.host.refusedKeys().length).toBeLessThanOrEqual(1)
      expect(double.host.writeFailure()).toBeNull()
      expect(double.setAside.has(head('b'))).toBe(true)
      const again = hostStorageDouble(double.disk)
      const second = await startPage(again)
      again.endTask()
      expect(second.store.getState().topics.map((t) => t.title)).toEqual([
        '第一讲',
        '第二讲 改',
        '第三讲',
      ])
      expect(notesOfAll(second.store)).toMatchObject({ a: '<p>一 改</p>', c: '<p>三 改</p>' })
      // A fresh head, in a row of its own, that the next start reads.
      expect(again.host.refusedKeys()).toEqual([])
      expect(again.disk.has(head('b'))).toBe(true)
      const third = await startPage(hostStorageDouble(again.disk))
      expect(third.store.getState().topics[1]?.transcripts).toEqual(lecture('b', '').transcripts)
    },
  )

  it('lists a lecture whose entry is refused for good as damaged, refuses its changes, and lands the others', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined)
    const double = profile()
    const page = await startPage(double)
    double.endTask()
    // Read whole while it still read; the row goes bad afterwards.
    expect(page.store.getState().topics[0]?.transcripts).toHaveLength(40)
    double.damage(entry('a'))
    page.store.getState().updateTopic('a', { title: '第一讲 改' })
    double.endTask()
    expect(double.host.refusedKeys().map((r) => r.key)).toEqual([entry('a')])
    await Promise.resolve()
    expect(page.health.getState().unreadableTopics).toMatchObject([
      { name: 'a', damaged: true, title: '第一讲 改' },
    ])
    expect(() => page.store.getState().updateTopic('a', { title: '再改' })).toThrow(
      'storage write refused: the lecture does not read',
    )
    page.store.getState().updateTopicNotes('c', '<p>三 改</p>')
    double.endTask()
    expect(double.host.refusedKeys()).toHaveLength(1)
    expect(double.disk.get(notesOf('c'))).toBe('<p>三 改</p>')
  })
})
