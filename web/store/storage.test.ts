import { afterEach, describe, expect, it, vi } from 'vitest'
import { readLibraryText } from './libraryStorage'
import type { HostStorage } from './hostStorage'
import { hostStorageDouble, storageBusyError } from '../testing/hostStorageDouble'
import { installMemoryStorage } from '../testing/testStorage'
import type { Topic } from './types'

const TOPICS = 'orvanta-topic-storage'
const APP = 'orvanta-app-storage'
const SETTINGS = 'orvanta-model-settings'
const COPIED = 'orvanta-local-storage-copied'

const library = JSON.stringify({
  state: {
    topics: [{ id: 't1', title: '旧的一讲', createdAt: 1, updatedAt: 1 }],
    activeTopicId: 't1',
  },
  version: 6,
})

function installHostStorage(initial: Record<string, string> = {}) {
  const data = new Map(Object.entries(initial))
  const storage: HostStorage = {
    getItem: vi.fn((key: string) => data.get(key) ?? null),
    setItem: vi.fn((key: string, value: string) => void data.set(key, value)),
    removeItem: vi.fn((key: string) => void data.delete(key)),
  }
  window.__ORVANTA_STORAGE__ = storage
  return { storage, data }
}

// A page load: every store module is evaluated afresh.
async function startPage() {
  vi.resetModules()
  const { useTopicStore } = await import('./topicStore')
  await import('./appStore')
  await import('./settings')
  return useTopicStore
}

afterEach(() => {
  delete window.__ORVANTA_STORAGE__
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

describe('storage adapter inside the host', () => {
  it('reads and writes the host storage and leaves localStorage alone', async () => {
    const old = installMemoryStorage()
    const host = installHostStorage({ [TOPICS]: library, [COPIED]: '1' })
    const topics = await startPage()
    expect(topics.getState().topics.map((t) => t.title)).toEqual(['旧的一讲'])
    topics.getState().setActiveTopic(null)
    // The one value became one entry per topic at that first change.
    expect(host.data.has(TOPICS)).toBe(false)
    expect(JSON.parse(readLibraryText(host.storage) ?? '')).toMatchObject({
      state: { topics: [{ id: 't1' }], activeTopicId: null },
      version: 6,
    })
    expect(old.storage.setItem).not.toHaveBeenCalled()
  })

  it('copies the keys localStorage holds and the host lacks, once, leaving the old values but the settings', async () => {
    const oldSettings = JSON.stringify({ state: { settings: { llmModel: 'x' } }, version: 0 })
    const newerApp = JSON.stringify({ state: { sidebarCollapsed: true }, version: 0 })
    const old = installMemoryStorage({
      [TOPICS]: library,
      [SETTINGS]: oldSettings,
      [APP]: '{"state":{},"version":0}',
      unrelated: 'x',
    })
    const host = installHostStorage({ [APP]: newerApp })
    const topics = await startPage()
    expect(topics.getState().topics.map((t) => t.id)).toEqual(['t1'])
    expect(host.data.get(TOPICS)).toBe(library)
    expect(host.data.get(SETTINGS)).toBe(oldSettings)
    expect(host.data.get(APP)).toBe(newerApp)
    expect(host.data.has('unrelated')).toBe(false)
    expect(host.data.get(COPIED)).toBe('1')
    // The settings hold the credentials: the host's copy is the only one left.
    expect([...old.data.keys()].sort()).toEqual([APP, TOPICS, 'unrelated'])
    expect(old.data.get(TOPICS)).toBe(library)

    // A library removed later must not come back from the old copy on the next start.
    host.data.delete(TOPICS)
    const next = await startPage()
    expect(next.getState().topics).toEqual([])
    expect(host.data.has(TOPICS)).toBe(false)
  })

  it.each([
    ['a profile copied earlier', { [COPIED]: '1' }, false],
    ['a host already holding newer settings', { [SETTINGS]: '{"state":{},"version":0}' }, false],
    ['a host without settings, whose copy fails', {}, true],
  ])(
    'removes the old settings from localStorage once the host holds them: %s',
    async (_case, held, failing) => {
      const oldSettings = JSON.stringify({
        state: { settings: { llmApiKey: 'sk-old' } },
        version: 0,
      })
      const old = installMemoryStorage({ [SETTINGS]: oldSettings })
      const host = installHostStorage({ [SETTINGS]: oldSettings, ...held })
      if (failing) {
        host.data.delete(SETTINGS)
        vi.mocked(host.storage.setItem).mockImplementation(() => {
          throw new Error('storage write failed: No space left on device')
        })
        vi.spyOn(console, 'warn').mockImplementation(() => undefined)
      }
      await startPage()
      expect(old.data.get(SETTINGS)).toBe(failing ? oldSettings : undefined)
      expect(host.data.has(SETTINGS)).toBe(!failing)
    },
  )

  it('tries the copy again on the next start when it failed', async () => {
    installMemoryStorage({ [TOPICS]: library })
    const host = installHostStorage()
    vi.mocked(host.storage.setItem).mockImplementationOnce(() => {
      throw new Error('storage write failed: No space left on device')
    })
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined)
    await startPage()
    expect(warn).toHaveBeenCalledWith(
      '[Store] Copying from localStorage failed:',
      expect.any(Error),
    )
    expect(host.data.has(COPIED)).toBe(false)
    const topics = await startPage()
    expect(topics.getState().topics.map((t) => t.id)).toEqual(['t1'])
    expect(host.data.get(COPIED)).toBe('1')
  })
})

describe('the topic library inside the host', () => {
  it('stores what JSON.stringify of the projection writes after every kind of change and reads it back', async () => {
    installMemoryStorage()
    const host = installHostStorage({ [COPIED]: '1' })
    const topics = await startPage()
    const store = topics.getState()
    const projection = () => {
      const { topics: list, activeTopicId } = topics.getState()
      const stored = list.map((t) => {
        const rest: Record<string, unknown> = { ...t }
        delete rest.enhancedOutline
        return rest
      })
      return JSON.stringify({ state: { topics: stored, activeTopicId }, version: 6 })
    }
    const first = store.addTopic({ title: '第一讲', notes: null })
    const second = store.addTopic({ title: '第二讲', videoFileId: 'video:x' })
    expect(readLibraryText(host.storage)).toBe(projection())
    store.updateTopic(first, { enhancedOutline: [], outlineStatus: 'done' } as Partial<Topic>)
    store.updateTopic(second, { videoFileId: undefined })
    store.updateTopicNotes(first, '<p>笔记 \ud800</p>')
    const message = store.addQAMessage(first, {
      role: 'ai',
      content: '',
      format: 'markdown',
      status: 'streaming',
    })
    const session = topics.getState().topics.find((t) => t.id === first)?.activeQASessionId
    store.updateQAMessage(first, session ?? '', message ?? '', { content: '答案', status: 'done' })
    // A lecture-sized transcript, which a restart reads late.
    const transcripts = Array.from({ length: 80 }, (_, i) => ({
      id: `s${i}`,
      startTime: i,
      endTime: i + 0.5,
      text: `第${i}句 "秩" \\`,
    }))
    store.updateTopic(second, { transcripts })
    expect(readLibraryText(host.storage)).toBe(projection())
    store.setActiveTopic(second)
    const stored = projection()
    expect(readLibraryText(host.storage)).toBe(stored)

    // After a restart the store holds the same library, and a change writes that topic alone
    // (its notes apart, as the store holds them).
    const next = await startPage()
    const { isPending } = await import('./lazyMembers')
    const reread = next.getState().topics.find((t) => t.id === second)
    expect(reread && isPending(reread, 'transcripts')).toBe(true)
    expect(
      JSON.stringify({
        state: { topics: next.getState().topics, activeTopicId: next.getState().activeTopicId },
        version: 6,
      }),
    ).toBe(stored)
    expect(reread?.transcripts).toEqual(transcripts)
    vi.mocked(host.storage.setItem).mockClear()
    next.getState().updateTopic(first, { lastPlaybackTime: 12 })
    expect(vi.mocked(host.storage.setItem).mock.calls).toEqual([
      [`orvanta-topic-notes:${first}`, '<p>笔记 \ud800</p>'],
      [`orvanta-topic-entry:${first}`, expect.stringContaining('"notes":null')],
    ])
  })
})

describe('a damaged library inside the host', () => {
  const good = { id: 'good', title: '第二讲', createdAt: 1, updatedAt: 1 }
  const before = '{"state":{"topics":'
  const after = ',"activeTopicId":null},"version":6}'
  const index = (topics: string[]) => JSON.stringify({ before, after, topics })
  const entry = (name: string) => `orvanta-topic-entry:${name}`

  it.each<[string, Record<string, string>, string, string[]]>([
    [
      'an entry that does not parse',
      {
        'orvanta-topic-index': index(['bad', 'good']),
        [entry('bad')]: '{"id":"bad",',
        [entry('good')]: JSON.stringify(good),
      },
      `${before}[{"id":"bad",,${JSON.stringify(good)}]${after}`,
      ['good'],
    ],
    [
      'an index that does not parse',
      { 'orvanta-topic-index': '{"before":', [entry('good')]: JSON.stringify(good) },
      '{"before":',
      [],
    ],
  ])(
    'with %s keeps its text as it was, then opens with what is usable',
    async (_case, stored, copy, ids) => {
      vi.spyOn(console, 'warn').mockImplementation(() => undefined)
      installMemoryStorage()
      const host = installHostStorage({ ...stored, [COPIED]: '1' })
      const topics = await startPage()
      expect(topics.getState().topics.map((t) => t.id)).toEqual(ids)
      const copies = [...host.data.keys()].filter((key) => key.startsWith(`${TOPICS}-damaged-`))
      expect(copies.map((key) => host.data.get(key))).toEqual([copy])
      // What is written over the damage keeps the usable topics.
      topics.getState().addTopic({ title: '新的一讲' })
      const written = JSON.parse(readLibraryText(host.storage) ?? '') as {
        state: { topics: Topic[] }
      }
      expect(written.state.topics.slice(1).map((t) => t.id)).toEqual(ids)
    },
  )

  it('keeps one copy of the library per load however many topics are repaired late', async () => {
    installMemoryStorage()
    const long = JSON.stringify(
      Array.from({ length: 60 }, (_, i) => ({ id: `s${i}`, text: `第${i}句` })),
    )
    const broken = (id: string) =>
      `{"id":"${id}","title":"${id}","transcripts":[1,,${long.slice(1)},"createdAt":1}`
    const host = installHostStorage({
      'orvanta-topic-index': index(['x', 'y']),
      [entry('x')]: broken('x'),
      [entry('y')]: broken('y'),
      [COPIED]: '1',
    })
    const topics = await startPage()
    // Each copy is named by its time: every read a moment apart.
    let now = 1_700_000_000_000
    vi.spyOn(Date, 'now').mockImplementation(() => now++)
    const [x, y] = topics.getState().topics
    expect([x?.transcripts, y?.transcripts]).toEqual([[], []])
    await Promise.resolve()
    const copies = [...host.data.keys()].filter((key) => key.startsWith(`${TOPICS}-damaged-`))
    expect(copies).toHaveLength(1)
    // Both put back in one change.
    expect(topics.getState().topics.every((t, i) => t !== [x, y][i])).toBe(true)
    expect(host.data.get(entry('y'))).toBe('{"id":"y","title":"y","transcripts":[],"createdAt":1}')
  })

  // A lecture's transcript is parsed when it is first read, and repaired then.
  const segments = Array.from({ length: 60 }, (_, i) => ({
    id: `s${i}`,
    startTime: i,
    endTime: i + 1,
    text: `第${i}句 矩阵的秩`,
  }))
  it.each<[string, string, unknown[]]>([
    [
      'a segment of the wrong shape',
      JSON.stringify([...segments, { id: 7, startTime: '1', text: null }, 'x']),
      [...segments, { id: '', startTime: 0, text: '' }],
    ],
    ['a transcript that does not parse', `[1,,${JSON.stringify(segments).slice(1)}`, []],
  ])(
    'with %s read late repairs it as at load, keeping the text as it was first',
    async (_case, transcripts, repaired) => {
      installMemoryStorage()
      const lecture = `{"id":"lecture","title":"第一讲","transcripts":${transcripts},"createdAt":1}`
      const text = `${before}[${lecture},${JSON.stringify(good)}]${after}`
      const host = installHostStorage({
        'orvanta-topic-index': index(['lecture', 'good']),
        [entry('lecture')]: lecture,
        [entry('good')]: JSON.stringify(good),
        [COPIED]: '1',
      })
      const topics = await startPage()
      const copies = () =>
        [...host.data.keys()].filter((key) => key.startsWith(`${TOPICS}-damaged-`))
      expect(copies()).toEqual([])
      const [topic] = topics.getState().topics
      expect(topic?.transcripts).toEqual(repaired)
      // Nothing is written from inside the read: the repair is handled once the task ends.
      expect(copies()).toEqual([])
      await Promise.resolve()
      expect(copies().map((key) => host.data.get(key))).toEqual([text])
      // The repaired topic is written back, the other one left as it was.
      expect(topics.getState().topics[0]).not.toBe(topic)
      expect(host.data.get(entry('lecture'))).toBe(
        JSON.stringify({ id: 'lecture', title: '第一讲', transcripts: repaired, createdAt: 1 }),
      )
      expect(host.data.get(entry('good'))).toBe(JSON.stringify(good))
    },
  )
})

describe('the storage adapter when the host does not read at start', () => {
  it('starts the page, and takes over localStorage and shows the library once the host reads', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined)
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    try {
      installMemoryStorage({ [TOPICS]: library })
      const double = hostStorageDouble()
      double.failAllReads(storageBusyError())
      window.__ORVANTA_STORAGE__ = double.host
      const topics = await startPage()
      const { useStorageHealth } = await import('./storageHealth')
      expect(topics.getState().topics).toEqual([])
      expect(useStorageHealth.getState().loadFailure).toBe(storageBusyError().message)
      double.endTask()
      expect([...double.disk.keys()]).toEqual([])

      double.failAllReads(null)
      vi.advanceTimersByTime(1_000)
      double.endTask()
      expect(useStorageHealth.getState().loadFailure).toBeNull()
      expect(topics.getState().topics.map((t) => t.id)).toEqual(['t1'])
      expect(double.disk.get(COPIED)).toBe('1')
      expect(double.disk.get(TOPICS)).toBe(library)
    } finally {
      vi.useRealTimers()
    }
  })
})
