import { afterEach, describe, expect, it, vi } from 'vitest'
import { stringifyLibrary } from './libraryText'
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
    const topicCalls = stringify.mock.calls.filter(([arg]) => next.includes(arg as Topic))
    expect(topicCalls.map(([arg]) => arg)).toEqual([changed])
    stringify.mockRestore()
    expect(text).toBe(JSON.stringify({ state: { topics: next, activeTopicId: '2' }, version: 6 }))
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
