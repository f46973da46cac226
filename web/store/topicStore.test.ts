import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { installMemoryStorage, quotaError } from '../testing/testStorage'
import type { NewQAMessage, QAMessage, QASession, Topic } from './types'

const KEY = 'orvanta-topic-storage'
const NOW = new Date(2025, 2, 14, 9, 5, 30).getTime()
const EARLIER = new Date(2024, 10, 2, 20, 41).getTime()
const LATER = new Date(2024, 10, 3, 8, 0).getTime()

async function loadStore(stored?: unknown) {
  const text = typeof stored === 'string' ? stored : JSON.stringify(stored)
  const fixture = installMemoryStorage(stored === undefined ? {} : { [KEY]: text })
  vi.resetModules()
  const module = await import('./topicStore')
  const sessions = await import('./qaSessions')
  return { ...module, ...sessions, store: module.useTopicStore, fixture }
}

function message(id: string, role: QAMessage['role'], content: string): QAMessage {
  const format = role === 'user' ? 'plain' : 'markdown'
  return { id, createdAt: EARLIER, role, content, format, status: 'done' }
}

function session(id: string, updatedAt: number, messages: QAMessage[] = []): QASession {
  return { id, title: 'x', messages, createdAt: EARLIER, updatedAt }
}

const question: NewQAMessage = {
  role: 'user',
  content: '矩阵的秩是什么？',
  format: 'plain',
  status: 'done',
}
const answer: NewQAMessage = { role: 'ai', content: '', format: 'markdown', status: 'streaming' }

const importPartial: Partial<Topic> = {
  title: '线性代数 第一讲',
  videoDuration: 0,
  playbackRate: 1,
  lastPlaybackTime: 0,
  transcripts: [],
  outline: '',
  mindmap: { nodes: [], edges: [] },
  notes: null,
  qaList: [],
  audioStatus: 'extracting',
  audioExtractProgress: 0,
  asrDebug: null,
  outlineStatus: 'idle',
  outlineError: null,
}

beforeEach(() => {
  vi.useFakeTimers()
  vi.setSystemTime(NOW)
})

afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

describe('useTopicStore loading', () => {
  it('starts empty and writes nothing when nothing is stored', async () => {
    const { store, fixture } = await loadStore()
    expect(store.getState().topics).toEqual([])
    expect(store.getState().activeTopicId).toBeNull()
    expect(fixture.storage.getItem).toHaveBeenCalledWith(KEY)
    expect(fixture.storage.setItem).not.toHaveBeenCalled()
  })

  it('ignores unparsable text, keeping a copy of it, until the first change overwrites it', async () => {
    const { store, fixture } = await loadStore('{"state": {"topics": [')
    expect(store.getState().topics).toEqual([])
    expect(fixture.storage.setItem).toHaveBeenCalledExactlyOnceWith(
      `orvanta-topic-storage-damaged-${NOW}`,
      '{"state": {"topics": [',
    )

    const id = store.getState().addTopic({ title: 'a' })
    expect(fixture.read(KEY)).toMatchObject({ state: { activeTopicId: id }, version: 6 })
  })

  it('migrates a version-3 library and writes it back as version 6 at once', async () => {
    const chat = [message('m1', 'user', '问'), message('m2', 'ai', '答')]
    const oldSessions = [
      { id: 's1', title: '旧标题', messages: [], createdAt: EARLIER, updatedAt: LATER },
      { id: 's2', title: '旧标题', messages: [], updatedAt: LATER },
    ]
    const legacyTopic = {
      id: 't1',
      title: '第一讲',
      createdAt: EARLIER,
      updatedAt: LATER,
      playbackRate: 0,
      lastPlaybackTime: -4,
      qaList: chat,
      outline: '',
    }
    const sessionTopic = {
      id: 't2',
      title: '第二讲',
      createdAt: EARLIER,
      updatedAt: LATER,
      playbackRate: 1.5,
      lastPlaybackTime: 42.5,
      qaSessions: oldSessions,
      activeQASessionId: null,
      enhanceStatus: 'done',
    }
    const { store, fixture, formatSessionTitle } = await loadStore({
      state: { topics: [legacyTopic, sessionTopic], activeTopicId: 't2' },
      version: 3,
    })

    const expected = [
      {
        ...legacyTopic,
        playbackRate: 1,
        lastPlaybackTime: 0,
        qaList: chat,
        qaSessions: [
          {
            id: 'legacy-t1',
            title: formatSessionTitle(EARLIER),
            messages: chat,
            createdAt: EARLIER,
            updatedAt: LATER,
          },
        ],
        activeQASessionId: 'legacy-t1',
        transcriptChunks: [],
        contextDigest: null,
        enhanceStatus: 'idle',
        enhanceProgress: 0,
      },
      {
        ...sessionTopic,
        qaSessions: [
          { ...oldSessions[0], title: formatSessionTitle(EARLIER) },
          { ...oldSessions[1], title: formatSessionTitle(NOW) },
        ],
        activeQASessionId: 's1',
        transcriptChunks: [],
        contextDigest: null,
        enhanceStatus: 'done',
        enhanceProgress: 0,
      },
    ]
    expect(store.getState().topics).toEqual(expected)
    expect(store.getState().activeTopicId).toBe('t2')
    expect(fixture.storage.setItem).toHaveBeenCalledTimes(1)
    expect(fixture.read(KEY)).toEqual({
      state: { topics: expected, activeTopicId: 't2' },
      version: 6,
    })
  })

  it('migrates a version-5 library by the last step only', async () => {
    const chunks = [{ id: 'c1', startTime: 0, endTime: 9.5, text: '[0s-9s] 你好', charCount: 11 }]
    const topics = [
      { id: 'a', playbackRate: 0, qaSessions: [session('s', LATER)], transcriptChunks: chunks },
      { id: 'b', enhanceStatus: '', enhanceProgress: { stage: 'extract', message: '…' } },
      { id: 'c', enhanceStatus: 'generating', enhanceProgress: 0.5 },
    ]
    const { store, fixture } = await loadStore({
      state: { topics, activeTopicId: null },
      version: 5,
    })

    expect(store.getState().topics).toEqual([
      { ...topics[0], enhanceStatus: 'idle', enhanceProgress: 0 },
      { id: 'b', enhanceStatus: 'idle', enhanceProgress: 0 },
      { id: 'c', enhanceStatus: 'generating', enhanceProgress: 0.5 },
    ])
    expect(fixture.read(KEY)).toMatchObject({ version: 6 })
  })

  it.each([
    ['a newer version: only the list is normalised', { state: { topics: 'x' }, version: 7 }, [], 1],
    ['a null state', { state: null, version: 3 }, [], 1],
    [
      'the current version',
      { state: { topics: [{ id: 'k', playbackRate: 0 }] }, version: 6 },
      [{ id: 'k', playbackRate: 0 }],
      0,
    ],
    [
      'a version that is no number',
      { state: { topics: [{ id: 'k' }] }, version: '3' },
      [{ id: 'k' }],
      0,
    ],
  ])('loads %s', async (_case, stored, topics, writes) => {
    const { store, fixture } = await loadStore(stored)
    expect(store.getState().topics).toEqual(topics)
    expect(fixture.storage.setItem).toHaveBeenCalledTimes(writes)
    if (writes > 0) expect(fixture.read(KEY)).toMatchObject({ state: { topics }, version: 6 })
  })

  const good = { id: 'good', title: '第二讲', audioStatus: 'done', transcripts: [] }
  it.each([
    ['whose topics are not an array', { topics: { good }, activeTopicId: 'good' }, []],
    [
      'with a topic whose title is an object',
      { topics: [{ id: 'bad', title: { zh: '第一讲' } }, good], activeTopicId: null },
      [{ id: 'bad', title: '' }, good],
    ],
    [
      'with entries that are not topics',
      { topics: [null, 7, 'x', [good], good], activeTopicId: null },
      [good],
    ],
  ])(
    'opens a library %s, keeping its text under a damaged key first',
    async (_case, state, topics) => {
      const text = JSON.stringify({ state, version: 6 })
      const { store, fixture } = await loadStore(text)

      expect(store.getState().topics).toEqual(topics)
      const damagedKey = `orvanta-topic-storage-damaged-${NOW}`
      expect(fixture.data.get(damagedKey)).toBe(text)
      expect(fixture.storage.setItem.mock.calls.map(([key]) => key)).toEqual([damagedKey, KEY])
      expect(fixture.read(KEY)).toMatchObject({ state: { topics }, version: 6 })
    },
  )

  it('leaves out a stored key that would replace an action', async () => {
    const { store, fixture } = await loadStore({
      state: { topics: [good], activeTopicId: 'good', setActiveTopic: 'x' },
      version: 6,
    })
    store.getState().setActiveTopic(null)
    expect(store.getState().activeTopicId).toBeNull()
    expect(fixture.read(KEY)).toEqual({
      state: { topics: [good], activeTopicId: null },
      version: 6,
    })
  })

  it('keeps working in memory and warns on each change when storage is unavailable', async () => {
    vi.stubGlobal('localStorage', undefined)
    Object.defineProperty(globalThis, 'localStorage', {
      configurable: true,
      get: () => {
        throw new DOMException('denied', 'SecurityError')
      },
    })
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    vi.resetModules()
    const { useTopicStore } = await import('./topicStore')

    const id = useTopicStore.getState().addTopic({ title: 'a' })
    useTopicStore.getState().updateTopic(id, { title: 'b' })
    expect(useTopicStore.getState().topics[0]?.title).toBe('b')
    expect(warn).toHaveBeenCalledTimes(2)
    expect(warn.mock.calls[0]?.[0]).toMatch(/'orvanta-topic-storage'.*unavailable/)
  })
})

describe('useTopicStore topics', () => {
  it('adds a topic in front with its first session, opens it, and stores it in key order', async () => {
    const { store, fixture, formatSessionTitle } = await loadStore()
    const first = store.getState().addTopic({ ...importPartial, title: 'older' })
    const id = store.getState().addTopic({
      ...importPartial,
      createdAt: 1,
      enhanceStatus: 'done',
      qaSessions: [],
    })

    const [topic] = store.getState().topics
    expect(store.getState().topics.map((t) => t.id)).toEqual([id, first])
    expect(store.getState().activeTopicId).toBe(id)
    expect(topic).toEqual({
      ...importPartial,
      id,
      qaSessions: [
        {
          id: topic?.activeQASessionId,
          title: formatSessionTitle(NOW),
          messages: [],
          createdAt: NOW,
          updatedAt: NOW,
        },
      ],
      activeQASessionId: topic?.activeQASessionId,
      enhanceStatus: 'idle',
      enhanceProgress: null,
      createdAt: NOW,
      updatedAt: NOW,
    })
    const text = fixture.data.get(KEY) ?? ''
    expect(text.startsWith('{"state":{"topics":[')).toBe(true)
    expect(text.endsWith(`],"activeTopicId":"${id}"},"version":6}`)).toBe(true)
  })

  it('keeps the id of a partial that carries one', async () => {
    const { store } = await loadStore()
    expect(store.getState().addTopic({ id: 'fixed-id' })).toBe('fixed-id')
    expect(store.getState().topics[0]?.id).toBe('fixed-id')
  })

  it('merges patches into the topic as it is at that moment and stamps updatedAt', async () => {
    const { store } = await loadStore()
    const id = store.getState().addTopic(importPartial)
    vi.setSystemTime(NOW + 1000)
    store.getState().updateTopic(id, { outlineStatus: 'generating' })
    vi.setSystemTime(NOW + 2000)
    store.getState().updateTopic(id, { qaList: [message('m', 'user', 'q')] })
    store.getState().updateTopic(id, { outlineStatus: 'done', updatedAt: 5 })

    const topic = store.getState().topics[0]
    expect(topic).toMatchObject({
      outlineStatus: 'done',
      title: '线性代数 第一讲',
      updatedAt: NOW + 2000,
    })
    expect(topic?.qaList).toHaveLength(1)
  })

  it('removes a key whose patch value is undefined, in memory and in the stored text', async () => {
    const { store, fixture } = await loadStore()
    const id = store.getState().addTopic({ ...importPartial, videoFileId: 'video:x' })
    store.getState().updateTopic(id, { videoFileId: undefined })

    expect(store.getState().topics[0]).not.toHaveProperty('videoFileId')
    expect(fixture.data.get(KEY)).not.toContain('videoFileId')
  })

  it('rewrites the library for an unknown id without changing any topic', async () => {
    const { store, fixture } = await loadStore()
    store.getState().addTopic(importPartial)
    const before = store.getState().topics
    fixture.storage.setItem.mockClear()

    store.getState().updateTopic('gone', { title: 'x' })
    expect(store.getState().topics).toBe(before)
    expect(fixture.storage.setItem).toHaveBeenCalledTimes(1)
  })

  it('keeps the captured frames in memory but never stores them', async () => {
    const { store, fixture } = await loadStore()
    const id = store.getState().addTopic(importPartial)
    const frames = [
      {
        id: 'abc1234',
        title: '第一章',
        timestamp: 3,
        summary: '',
        children: [],
        snapshotBase64: 'data:image/jpeg;base64,AAAA',
      },
    ]
    store.getState().updateTopic(id, { enhancedOutline: frames, enhanceStatus: 'done' })

    expect(store.getState().topics[0]?.enhancedOutline).toBe(frames)
    const stored = fixture.read(KEY) as { state: { topics: Topic[] } }
    expect(stored.state.topics[0]).not.toHaveProperty('enhancedOutline')
    expect(stored.state.topics[0]?.enhanceStatus).toBe('done')
  })

  it.each([
    ['the open topic', 'b', null],
    ['another topic', 'a', 'b'],
  ])('deletes %s', async (_case, deleted, activeAfter) => {
    const { store } = await loadStore()
    store.getState().addTopic({ id: 'a' })
    store.getState().addTopic({ id: 'b' })
    store.getState().deleteTopic(deleted)
    expect(store.getState().topics.map((t) => t.id)).toEqual(
      ['a', 'b'].filter((id) => id !== deleted),
    )
    expect(store.getState().activeTopicId).toBe(activeAfter)
  })

  it('refuses the DIRTY placeholder as notes and stores anything else, null included', async () => {
    const { store, fixture } = await loadStore()
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const id = store.getState().addTopic({ ...importPartial, notes: '<p>旧笔记</p>' })
    const stored = fixture.data.get(KEY)
    vi.setSystemTime(NOW + 500)

    store.getState().updateTopicNotes(id, 'DIRTY')
    expect(warn).toHaveBeenCalledWith('[Store] Prevented saving DIRTY placeholder as notes HTML')
    // The editor's rule: the placeholder with spaces around it is the placeholder too.
    store.getState().updateTopicNotes(id, ' DIRTY\n')
    expect(warn).toHaveBeenCalledTimes(2)
    expect(store.getState().topics[0]).toMatchObject({ notes: '<p>旧笔记</p>', updatedAt: NOW })
    expect(fixture.data.get(KEY)).toBe(stored)

    store.getState().updateTopicNotes(id, null)
    expect(store.getState().topics[0]).toMatchObject({ notes: null, updatedAt: NOW + 500 })
    expect(fixture.read(KEY)).toMatchObject({ state: { topics: [{ notes: null }] } })
  })

  it('throws a failed write after the in-memory change and stores everything on the next write', async () => {
    const { store, fixture } = await loadStore()
    const id = store.getState().addTopic(importPartial)
    const lastGood = fixture.data.get(KEY)
    const seen = vi.fn()
    store.subscribe(seen)

    fixture.failWrites(quotaError())
    expect(() => store.getState().updateTopic(id, { outline: '[{"time":"00:00:01"}]' })).toThrow(
      expect.objectContaining({ name: 'QuotaExceededError' }),
    )
    expect(store.getState().topics[0]?.outline).toBe('[{"time":"00:00:01"}]')
    expect(seen).toHaveBeenCalledTimes(1)
    expect(fixture.data.get(KEY)).toBe(lastGood)

    fixture.failWrites(null)
    store.getState().updateTopic(id, { title: '改名' })
    expect(fixture.read(KEY)).toMatchObject({
      state: { topics: [{ outline: '[{"time":"00:00:01"}]', title: '改名' }] },
    })
  })
})

describe('useTopicStore chat sessions', () => {
  async function storeWith(topic: Partial<Topic>) {
    const loaded = await loadStore({
      state: { topics: [topic], activeTopicId: topic.id },
      version: 6,
    })
    return loaded
  }

  it.each([
    ['no sessions', {}],
    ['an empty session list', { qaSessions: [] }],
  ])(
    'stores a session made up from an old chat list of a topic with %s',
    async (_case, sessions) => {
      const old = [message('m1', 'user', '旧问题')]
      const { store, resolveQASessions } = await storeWith({
        ...sessions,
        id: 't',
        createdAt: EARLIER,
        updatedAt: LATER,
        qaList: old,
      })
      const topic = store.getState().topics[0] as Topic
      expect(resolveQASessions(topic)).toMatchObject({
        activeSessionId: 'legacy-t',
        sessions: [{ id: 'legacy-t', messages: old, createdAt: EARLIER, updatedAt: LATER }],
      })
      expect(store.getState().topics[0]?.qaSessions ?? []).toEqual([])

      const id = store.getState().addQAMessage('t', { ...question, id: 'ignored' } as NewQAMessage)
      const stored = store.getState().topics[0]
      expect(id).not.toBe('ignored')
      expect(stored?.activeQASessionId).toBe('legacy-t')
      expect(stored?.qaSessions).toHaveLength(1)
      expect(stored?.qaSessions[0]).toMatchObject({ id: 'legacy-t', updatedAt: NOW })
      expect(stored?.qaSessions[0]?.messages.map((m) => m.id)).toEqual(['m1', id])
      expect(stored?.qaList).toEqual(stored?.qaSessions[0]?.messages)
      expect(stored?.qaList[1]).toEqual({ ...question, id, createdAt: NOW })
    },
  )

  it('resolves an active id that names no session to the first and stores that choice', async () => {
    const sessions = [session('s1', LATER), session('s2', EARLIER)]
    const { store, resolveQASessions } = await storeWith({
      id: 't',
      qaSessions: sessions,
      activeQASessionId: 'gone',
      qaList: [],
    })
    expect(resolveQASessions(store.getState().topics[0] as Topic).activeSessionId).toBe('s1')

    store.getState().addQAMessage('t', question)
    const topic = store.getState().topics[0]
    expect(topic?.activeQASessionId).toBe('s1')
    expect(topic?.qaSessions[0]?.messages).toHaveLength(1)
    expect(topic?.qaList).toHaveLength(1)
  })

  it('keeps the new session and the four most recently updated ones on creation', async () => {
    const sessions = [
      session('s1', EARLIER + 1),
      session('s2', NOW),
      session('s3', EARLIER + 5),
      session('s4', EARLIER),
      session('s5', EARLIER + 3),
    ]
    const { store } = await storeWith({
      id: 't',
      qaSessions: sessions,
      activeQASessionId: 's3',
      qaList: [message('m', 'user', 'q')],
    })
    const id = store.getState().createQASession('t')

    const topic = store.getState().topics[0]
    // s2 was updated at the same moment: the new session stays in front of it.
    expect(topic?.qaSessions.map((s) => s.id)).toEqual([id, 's2', 's3', 's5', 's1'])
    expect(topic?.activeQASessionId).toBe(id)
    expect(topic?.qaList).toEqual([])
  })

  it('keeps more than five sessions until a session is created', async () => {
    const sessions = Array.from({ length: 7 }, (_, i) => session(`s${i}`, EARLIER + i))
    const { store } = await storeWith({
      id: 't',
      qaSessions: sessions,
      activeQASessionId: 's0',
      qaList: [],
    })
    store.getState().addQAMessage('t', question)
    expect(store.getState().topics[0]?.qaSessions).toHaveLength(7)
  })

  it('streams into a session that is no longer active without touching qaList', async () => {
    const { store } = await storeWith({
      ...importPartial,
      id: 't',
      qaSessions: [session('s1', EARLIER)],
      activeQASessionId: 's1',
    })
    const askedId = store.getState().addQAMessage('t', question)
    const answerId = store.getState().addQAMessage('t', answer) as string
    const firstSession = store.getState().topics[0]?.activeQASessionId as string
    vi.setSystemTime(NOW + 60_000)
    const second = store.getState().createQASession('t') as string
    store.getState().addQAMessage('t', { ...question, content: '另一个问题' })
    const qaList = store.getState().topics[0]?.qaList

    vi.setSystemTime(NOW + 61_000)
    store
      .getState()
      .updateQAMessage('t', firstSession, answerId, { content: '秩是……', status: 'done' })

    const topic = store.getState().topics[0]
    const first = topic?.qaSessions.find((s) => s.id === firstSession)
    expect(first?.messages.map((m) => [m.id, m.content])).toEqual([
      [askedId, question.content],
      [answerId, '秩是……'],
    ])
    expect(first?.updatedAt).toBe(NOW + 61_000)
    expect(topic?.activeQASessionId).toBe(second)
    expect(topic?.qaList).toEqual(qaList)
    expect(topic?.qaList.map((m) => m.content)).toEqual(['另一个问题'])
  })

  it('updates qaList when the answer streams into the active session', async () => {
    const { store } = await storeWith({
      id: 't',
      qaSessions: [session('s1', EARLIER)],
      activeQASessionId: 's1',
      qaList: [],
    })
    const answerId = store.getState().addQAMessage('t', answer) as string
    store.getState().updateQAMessage('t', 's1', answerId, { content: '部分', thinking: '想' })
    expect(store.getState().topics[0]?.qaList[0]).toMatchObject({
      content: '部分',
      thinking: '想',
      status: 'streaming',
    })
  })

  it('switches the active session and copies its messages into qaList', async () => {
    const older = [message('m1', 'user', '旧')]
    const { store } = await storeWith({
      id: 't',
      qaSessions: [session('s1', LATER), session('s2', EARLIER, older)],
      activeQASessionId: 's1',
      qaList: [],
    })
    store.getState().setActiveQASession('t', 's2')
    expect(store.getState().topics[0]).toMatchObject({ activeQASessionId: 's2', qaList: older })
  })

  it('does nothing for ids that name nothing', async () => {
    const { store, fixture } = await storeWith({
      id: 't',
      qaSessions: [session('s1', EARLIER)],
      activeQASessionId: 's1',
      qaList: [],
    })
    const before = store.getState().topics

    expect(store.getState().addQAMessage('nope', question)).toBeNull()
    expect(store.getState().createQASession('nope')).toBeNull()
    store.getState().setActiveQASession('t', 'nope')
    store.getState().setActiveQASession('nope', 's1')
    store.getState().updateQAMessage('nope', 's1', 'm', { content: 'x' })

    expect(store.getState().topics).toBe(before)
    expect(fixture.storage.setItem).not.toHaveBeenCalled()
  })
})

describe('formatSessionTitle', () => {
  it.each([
    [new Date(2024, 0, 5, 9, 7, 59).getTime(), '2024-01-05 09:07'],
    [new Date(2025, 11, 31, 23, 59).getTime(), '2025-12-31 23:59'],
    [new Date(2026, 5, 1, 0, 0).getTime(), '2026-06-01 00:00'],
  ])('formats %i as local time %s', async (ms, title) => {
    const { formatSessionTitle } = await loadStore()
    expect(formatSessionTitle(ms)).toBe(title)
  })
})
