import { describe, expect, it } from 'vitest'
import { type EditorHtml, NotesSaver } from './notesSave'

const html = (text: string): EditorHtml => ({ text: `<p>${text}</p>`, blocks: [`<p>${text}</p>`] })

// A saver over a storage that refuses the topics in `refusing` (their entries do not read),
// driven as the editor drives it: load a topic, type, save.
function savingSession(refusing: Set<string>) {
  let shown: EditorHtml | null = null
  const stored = new Map<string, string>()
  const told: [string, string][] = []
  const saver = new NotesSaver({
    readHtml: () => shown,
    write: (topicId, written) => {
      if (refusing.has(topicId))
        throw new Error(`storage write refused: the lecture does not read (${topicId})`)
      stored.set(topicId, written.text)
    },
    onWriteFailed: (topicId, error) => told.push([topicId, (error as Error).message]),
  })
  const type = (topicId: string, text: string) => {
    if (saver.saveTarget !== topicId) saver.load(topicId, '<p></p>')
    shown = html(text)
    saver.markDirty()
    return saver.flush()
  }
  return { saver, stored, told, type }
}

describe('NotesSaver', () => {
  it.each([
    { refusing: ['a'], typed: ['a', 'b'], stored: ['b'] },
    { refusing: ['a'], typed: ['a', 'b', 'c'], stored: ['b', 'c'] },
    { refusing: ['a', 'c'], typed: ['a', 'b', 'c', 'd'], stored: ['b', 'd'] },
    { refusing: ['b'], typed: ['a', 'b', 'c'], stored: ['a', 'c'] },
  ])(
    'hands over every other topic when $refusing refuse (typed in $typed)',
    ({ refusing, typed, stored }) => {
      const session = savingSession(new Set(refusing))
      for (const topicId of typed) session.type(topicId, `${topicId} notes`)
      expect([...session.stored.keys()].sort()).toEqual(stored)
      for (const topicId of stored)
        expect(session.stored.get(topicId)).toBe(`<p>${topicId} notes</p>`)
      // Each refusing topic told with its own cause, once it is left.
      expect(new Set(session.told.map(([topicId]) => topicId))).toEqual(new Set(refusing))
      for (const [topicId, message] of session.told) expect(message).toContain(`(${topicId})`)
    },
  )

  it('reports a failure false, and once per topic left behind, every time for the open one', () => {
    const refusing = new Set(['a'])
    const session = savingSession(refusing)
    expect(session.type('a', 'one')).toBe(false)
    expect(session.type('a', 'two')).toBe(false)
    expect(session.told.map(([topicId]) => topicId)).toEqual(['a', 'a'])
    // Left for b: its saves go through and a's refusal is not told at every one of them.
    expect(session.type('b', 'first')).toBe(false)
    expect(session.type('b', 'second')).toBe(false)
    expect(session.told).toHaveLength(3)
    expect(session.stored.get('b')).toBe('<p>second</p>')
  })

  it('keeps a refused text pending and writes it once its topic takes writes again', () => {
    const refusing = new Set(['a'])
    const session = savingSession(refusing)
    session.type('a', 'held')
    session.type('b', 'other')
    refusing.delete('a')
    expect(session.saver.flush()).toBe(true)
    expect(session.stored.get('a')).toBe('<p>held</p>')
    // Back to a: the saver shows what it wrote, not the stale stored text.
    expect(session.saver.load('a', '<p>held</p>')).toBe('<p>held</p>')
  })
})
