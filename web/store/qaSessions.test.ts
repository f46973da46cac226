import { describe, expect, it } from 'vitest'
import { chatSessionsOf } from '../chat/chatSend'
import { makeTopic } from '../testing/testTopic'
import { activeSessionIdOf, resolveQASessions } from './qaSessions'
import type { QASession } from './types'

const session = (id: string, updatedAt: number): QASession => ({
  id,
  title: '',
  messages: [],
  createdAt: 1,
  updatedAt,
})

describe('the active chat session', () => {
  // Stored order is not the order of updates: a stream into an older session moves its time only.
  const stored = [session('first', 10), session('newest', 30), session('middle', 20)]

  it.each([
    ['the session the topic names', 'middle', 'middle'],
    ['the newest for an id that names no session', 'gone', 'newest'],
    ['the newest for an empty id', '', 'newest'],
    ['the newest for a missing id', undefined, 'newest'],
    ['the newest for an id that is no text', 7, 'newest'],
  ])('is %s', (_case, named, expected) => {
    expect(activeSessionIdOf(stored, named)).toBe(expected)
    const topic = makeTopic({ qaSessions: stored, activeQASessionId: named as string })
    // The store and the view decide alike.
    expect(resolveQASessions(topic).activeSessionId).toBe(expected)
    expect(chatSessionsOf(topic).active?.id).toBe(expected)
  })

  it.each([
    ['the earlier in stored order among equal times', [session('a', 5), session('b', 5)], 'a'],
    ['the only session', [session('only', 1)], 'only'],
  ])('is %s', (_case, sessions, expected) => {
    const topic = makeTopic({ qaSessions: sessions, activeQASessionId: 'gone' })
    expect(resolveQASessions(topic).activeSessionId).toBe(expected)
    expect(chatSessionsOf(topic).active?.id).toBe(expected)
  })

  it('is the legacy list of a topic from before sessions, for the view and the store', () => {
    const topic = makeTopic({
      id: 't',
      qaSessions: [],
      activeQASessionId: 'gone',
      qaList: [
        { id: 'm', createdAt: 1, role: 'user', content: '旧', format: 'plain', status: 'done' },
      ],
    })
    expect(resolveQASessions(topic).activeSessionId).toBe('legacy-t')
    expect(chatSessionsOf(topic).active?.id).toBe('legacy-t')
  })
})
