import { afterEach, describe, expect, it, vi } from 'vitest'
import { joinTopicParts, splitTopic, stringifyLibrary, topicText } from './libraryText'
import { installMemoryStorage } from '../testing/testStorage'
import type { Topic } from './types'

const KEY = 'orvanta-topic-storage'

function topic(id: string, extra: Record<string, unknown> = {}): Topic {
  return {
    id,
    title: `第${id}讲 线性代数`,
    createdAt: 1,
    updatedAt: 2,
    transcripts: [{ id: `${id}-s`, startTime: 0.5, endTime: 1.25, text: '矩阵的秩' }],
    notes: '<p data-time="3">笔记</p>',
    ...extra,
  } as unknown as Topic
}

afterEach(() => {
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

describe('stringifyLibrary', () => {
  const odd = topic('odd', {
    gone: undefined,
    handler: () => 1,
    numbers: [NaN, Infinity, -0, 1e21, 5e-7],
    nested: { 'quote"key': 'line\nbreak', list: [undefined, () => 0, null] },
    lone: '\ud800 half',
    when: new Date(0),
  })
  it.each<[string, unknown]>([
    ['an empty library', { state: { topics: [], activeTopicId: null }, version: 6 }],
    [
      'topics with values JSON rewrites',
      { state: { topics: [odd, topic('b')], activeTopicId: 'b' }, version: 6 },
    ],
    [
      'holes and non-objects in the list',
      { state: { topics: [null, 3, undefined, 'x'], activeTopicId: 'x' }, version: 6 },
    ],
    [
      'an absent open topic',
      { state: { topics: [topic('a')], activeTopicId: undefined }, version: 6 },
    ],
    [
      'members in another order and extra',
      { version: 0, state: { extra: [1], topics: [topic('a')] } },
    ],
    ['a state without a topic list', { state: { topics: 'none', settings: { a: 1 } }, version: 0 }],
    [
      'a state with its own toJSON',
      { state: { topics: [topic('a')], toJSON: () => 'own' }, version: 6 },
    ],
  ])('writes exactly what JSON.stringify writes for %s', (_name, value) => {
    const expected = JSON.stringify(value)
    const typed = value as Parameters<typeof stringifyLibrary>[0]
    expect(stringifyLibrary(typed)).toBe(expected)
    // The second call is served from the kept topic texts and must not differ.
    expect(stringifyLibrary(typed)).toBe(expected)
  })

  it('serialises only the topics that are new objects since the last call', () => {
    const topics = Array.from({ length: 5 }, (_, i) => topic(String(i)))
    stringifyLibrary({ state: { topics, activeTopicId: '0' }, version: 6 })
    const changed = { ...topics[2], notes: '<p>新的笔记</p>' } as Topic
    const next = topics.map((t, i) => (i === 2 ? changed : t))
    const stringify = vi.spyOn(JSON, 'stringify')
    const text = stringifyLibrary({ state: { topics: next, activeTopicId: '2' }, version: 6 })
    const args = stringify.mock.calls.map(([arg]) => arg as unknown)
    stringify.mockRestore()
    // Neither another topic nor the changed one's unchanged transcript is serialised again.
    const unchanged = topics.filter((t) => t !== topics[2])
    expect(args.filter((arg) => unchanged.includes(arg as Topic))).toEqual([])
    expect(args).not.toContain(changed.transcripts)
    expect(args).toContain(changed.notes)
    expect(text).toBe(JSON.stringify({ state: { topics: next, activeTopicId: '2' }, version: 6 }))
  })
})

describe('a changed topic record', () => {
  const transcripts = [{ id: 's', startTime: 0.5, endTime: 1.25, text: '矩阵的秩 \ud800' }]
  const base = () => ({
    id: 'a',
    title: '第一讲',
    gone: undefined,
    handler: () => 1,
    when: new Date(0),
    keyed: { toJSON: (key: string) => `as ${key}` },
    dropped: { toJSON: () => undefined },
    transcripts,
    mindmap: { nodes: [{ id: 'n', data: { label: '根' } }], edges: [] },
    qaSessions: [{ id: 'q', messages: [{ id: 'm', content: '答' }] }],
    notes: '<p data-time="3">笔记</p>',
    outline: '[{"time":"00:00:01"}]',
  })
  const replaced: [string, Record<string, unknown>][] = [
    ['an object member', { qaSessions: [{ id: 'q', messages: [{ id: 'm', content: '新答' }] }] }],
    ['a nested graph', { mindmap: { nodes: [], edges: [{ id: 'e' }] } }],
    ['a plain value', { title: '第二讲', outline: null }],
    ['the notes', { notes: '<p>改过</p>' }],
    ['a member dropped', { transcripts: undefined }],
    ['a member added', { extra: [1, { deep: ['x'] }] }],
    ['a member turned plain', { mindmap: 3, qaSessions: 'x' }],
  ]

  it.each(replaced)(
    'reads exactly as JSON.stringify, with and without its notes, after %s is replaced',
    (_name, patch) => {
      const first = base()
      const firstParts = splitTopic(first)
      expect(firstParts.text.slice(firstParts.notes!.at, firstParts.notes!.at + 4)).toBe('null')
      expect(joinTopicParts(firstParts)).toBe(JSON.stringify(first))
      const next = { ...first, ...patch }
      const parts = splitTopic(next)
      expect(joinTopicParts(parts)).toBe(JSON.stringify(next))
      if (typeof next.notes === 'string') expect(parts.notes?.value).toBe(next.notes)
      // Without notes text the record is read whole, from the same kept members.
      const withoutNotes = { ...next, notes: null }
      expect(topicText(withoutNotes)).toBe(JSON.stringify(withoutNotes))
      expect(topicText({ ...withoutNotes })).toBe(JSON.stringify(withoutNotes))
    },
  )

  it('serialises only the members that are new objects', () => {
    const first = base()
    splitTopic(first)
    const sessions = [{ id: 'q', messages: [{ id: 'm', content: '新答' }] }]
    const next = { ...first, qaSessions: sessions, updatedAt: 3 }
    const expected = JSON.stringify(next)
    const stringify = vi.spyOn(JSON, 'stringify')
    expect(joinTopicParts(splitTopic(next))).toBe(expected)
    const objects = stringify.mock.calls
      .map(([arg]) => arg as unknown)
      .filter((arg) => typeof arg === 'object' && arg !== null && arg !== next)
    expect(objects).toContain(sessions)
    expect(objects).not.toContain(transcripts)
    expect(objects).not.toContain(first.mindmap)
  })

  it('keeps the text of a member shared by two records', () => {
    const shared = { nodes: [{ id: 'n' }], edges: [] }
    const a = { id: 'a', mindmap: shared }
    const b = { id: 'b', title: '另一讲', mindmap: shared }
    expect(topicText(a)).toBe(JSON.stringify(a))
    expect(topicText(b)).toBe(JSON.stringify(b))
    expect(topicText({ ...a, id: 'c' })).toBe(JSON.stringify({ ...a, id: 'c' }))
  })
})

describe('topic store writes through stringifyLibrary', () => {
  it('stores the same text as JSON.stringify of the projection after every kind of change', async () => {
    const fixture = installMemoryStorage()
    vi.resetModules()
    const { useTopicStore } = await import('./topicStore')
    const store = useTopicStore.getState()
    const expectStoredProjection = () => {
      const { topics, activeTopicId } = useTopicStore.getState()
      const projection = topics.map((t) => {
        const rest: Record<string, unknown> = { ...t }
        delete rest.enhancedOutline
        return rest
      })
      const expected = JSON.stringify({ state: { topics: projection, activeTopicId }, version: 6 })
      expect(fixture.data.get(KEY)).toBe(expected)
    }

    const first = store.addTopic({ title: '第一讲', notes: null })
    const second = store.addTopic({ title: '第二讲', videoFileId: 'video:x' })
    expectStoredProjection()
    store.updateTopic(first, { enhancedOutline: [], outlineStatus: 'done' } as Partial<Topic>)
    expectStoredProjection()
    expect(fixture.data.get(KEY)).not.toContain('enhancedOutline')
    store.updateTopic(second, { videoFileId: undefined })
    expectStoredProjection()
    store.updateTopicNotes(first, '<p>笔记</p>')
    expectStoredProjection()
    const message = store.addQAMessage(first, {
      role: 'ai',
      content: '',
      format: 'markdown',
      status: 'streaming',
    })
    const session = useTopicStore.getState().topics.find((t) => t.id === first)?.activeQASessionId
    store.updateQAMessage(first, session ?? '', message ?? '', { content: '答案', status: 'done' })
    expectStoredProjection()
    store.setActiveTopic(second)
    store.deleteTopic(first)
    expectStoredProjection()
  })
})
