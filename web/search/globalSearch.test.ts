import { describe, expect, it } from 'vitest'
import { makeSegments, makeTopic } from '../testing/testTopic'
import { extractDocText, makeSnippet, markOccurrences, searchTopics } from './globalSearch'

const jsonOutline = JSON.stringify([
  { time: '00:00:05', title: '傅里叶级数', details: [{ time: '00:00:10', content: '正交基' }] },
])

const library = [
  makeTopic({
    id: 'a',
    title: 'Signals and Systems',
    outline: jsonOutline,
    notes:
      '<p>卷积定理 <span data-type="timestampTag" data-seconds="12" data-time-label="chiponly">00:12</span></p>' +
      '<div data-type="snapshotCard" data-seconds="3" data-time-label="cardonly" data-image-src="data:image/jpeg;base64,AAAA"></div>' +
      '<p>f(x) = a.b</p>',
    transcripts: makeSegments([
      'first words',
      'the Fourier transform',
      'Fourier series',
      'last words',
    ]),
  }),
  makeTopic({
    id: 'b',
    title: 'Linear algebra',
    outline: '# 大纲\n- time 和 title',
    notes: 'DIRTY',
  }),
  makeTopic({ id: 'c', title: '纯文本', notes: 'plain line one\nplain line two', outline: '' }),
]

const found = (query: string) => searchTopics(library, query).map((r) => r.id)

describe('searchTopics', () => {
  it.each([
    ['a blank query', '   ', []],
    ['capitals matching small letters', 'FOURIER', ['a-transcript-5', 'a-transcript-10']],
    ['a leading blank only where the text has one', ' fourier', ['a-transcript-5']],
    ['"." literally', 'a.b', ['a-notes']],
    ['"(" literally', 'f(', ['a-notes']],
    ['a field name of a JSON outline', 'title', ['a-outline', 'b-outline']],
    ['"time" in a JSON outline and a Markdown one', 'time', ['a-outline', 'b-outline']],
    ['a word of the notes text', '卷积', ['a-notes']],
    ['a chip label only', 'chiponly', []],
    ['a card label only', 'cardonly', []],
    ['a legacy plain-text note', 'line two', ['c-notes']],
    ['damaged notes, read as empty', 'DIRTY', []],
    ['a title', 'linear', ['b-title']],
    ['words in several segments', 'words', ['a-transcript-0', 'a-transcript-15']],
  ])('finds %s', (_case, query, ids) => {
    expect(found(query)).toEqual(ids)
  })

  it('gives each type its snippet: the whole title, a window of the outline or notes', () => {
    const [title] = searchTopics(library, 'signals')
    expect(title).toEqual({
      id: 'a-title',
      topicId: 'a',
      topicTitle: 'Signals and Systems',
      type: 'title',
      contentSnippet: 'Signals and Systems',
    })
    // The blank typed before the chip stays, and its text node gets one more.
    const [notes] = searchTopics(library, 'a.b')
    expect(notes?.contentSnippet).toBe('卷积定理  f(x) = a.b')
  })

  it('takes a transcript hit its context: previous, segment and next, with its start', () => {
    const [first, last] = searchTopics(library, 'words')
    expect(first).toMatchObject({
      contentSnippet: 'first words the Fourier transform',
      startTime: 0,
    })
    expect(last).toMatchObject({ contentSnippet: 'Fourier series last words', startTime: 15 })
  })

  it('places the window around the occurrence in the previous segment when it comes first', () => {
    const long = 'x'.repeat(200)
    const topic = makeTopic({
      id: 'w',
      title: 't',
      transcripts: makeSegments([`${long} key one`, `key two ${long}`]),
    })
    const [hit, second] = searchTopics([topic], 'key')
    // "key" stands 201 units into the context: the window starts 30 before it.
    expect(hit?.contentSnippet).toBe(`...${'x'.repeat(29)} key one key two ${'x'.repeat(84)}...`)
    expect(second?.startTime).toBe(5)
  })

  it('finds again in a record that changed and reuses the text of one that did not', () => {
    const topic = makeTopic({ id: 'n', notes: '<p>alpha</p>' })
    expect(searchTopics([topic], 'alpha')).toHaveLength(1)
    const changed = { ...topic, notes: '<p>beta</p>' }
    expect(searchTopics([changed], 'alpha')).toHaveLength(0)
    expect(searchTopics([changed], 'beta')).toHaveLength(1)
  })

  it('never builds a pattern from the query', () => {
    const topic = makeTopic({ id: 'r', title: 'a+b*(c', transcripts: makeSegments(['[a-z]+']) })
    expect(searchTopics([topic], '+b*(').map((r) => r.type)).toEqual(['title'])
    expect(searchTopics([topic], '[a-z]').map((r) => r.type)).toEqual(['transcript'])
  })
})

describe('makeSnippet', () => {
  it.each([
    ['a match near the start', 10, 250, '', '...'],
    ['a match in the middle', 100, 250, '...', '...'],
    ['a match near the end', 240, 250, '...', ''],
  ])('cuts %s 30 before and 100 after the match start', (_case, at, length, head, tail) => {
    const text = `${'a'.repeat(at)}Q${'b'.repeat(length - at - 1)}`
    const snippet = makeSnippet(text, 'q')
    const start = Math.max(0, at - 30)
    const end = Math.min(length, at + 100)
    expect(snippet).toBe(`${head}${text.slice(start, end)}${tail}`)
  })

  it('writes line feeds as blanks', () => {
    expect(makeSnippet('one\ntwo\nthree', 'two')).toBe('one two three')
  })
})

describe('markOccurrences', () => {
  it.each([
    [
      'every occurrence, any case',
      'Ab ab AB',
      'ab',
      [
        ['Ab', true],
        [' ', false],
        ['ab', true],
        [' ', false],
        ['AB', true],
      ],
    ],
    [
      'pattern characters literally',
      'f(x) (y',
      '(',
      [
        ['f', false],
        ['(', true],
        ['x) ', false],
        ['(', true],
        ['y', false],
      ],
    ],
    [
      'a dot literally',
      'a.b axb',
      '.',
      [
        ['a', false],
        ['.', true],
        ['b axb', false],
      ],
    ],
    ['nothing for a blank query', 'a b', ' ', [['a b', false]]],
  ])('marks %s', (_case, snippet, query, pieces) => {
    expect(markOccurrences(snippet, query).map((p) => [p.text, p.marked])).toEqual(pieces)
  })
})

describe('extractDocText', () => {
  it('joins text nodes in order with one blank and leaves atoms out', () => {
    expect(
      extractDocText({
        type: 'doc',
        content: [
          { type: 'paragraph', content: [{ type: 'text', text: 'one' }, { type: 'timestampTag' }] },
          { type: 'snapshotCard' },
          { type: 'paragraph', content: [{ type: 'text', text: 'two' }] },
        ],
      }),
    ).toBe('one two')
    expect(extractDocText(null)).toBe('')
  })
})
