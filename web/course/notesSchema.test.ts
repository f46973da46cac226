import type { JSONContent } from '@tiptap/core'
import { describe, expect, it } from 'vitest'
import { card, chip, doc, frame, para, text } from '../testing/notesDocument'
import { notesHtmlToJson, notesJsonToHtml, readSafeColor, storedNotesToJson } from './notesSchema'

const svg = 'xmlns="http://www.w3.org/2000/svg"'
const stroke =
  'stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"'
const play = (size: number) =>
  `<span class="mr-1" style="display: inline-flex; align-items: center;"><svg ${svg} width="${size}" height="${size}" viewBox="0 0 24 24" fill="currentColor" ${stroke}><polygon points="5 3 19 12 5 21 5 3"></polygon></svg></span>`

const chipHtml = (seconds: number, label: string) =>
  `<span data-type="timestampTag" data-seconds="${seconds}" data-time-label="${label}" class="note-timestamp-chip" title="点击跳转视频" contenteditable="false">${play(12)}${label}</span>`

const cardHtml = (seconds: number, label: string, image: string) =>
  `<div data-type="snapshotCard" data-seconds="${seconds}" data-time-label="${label}" data-image-src="${image}" class="note-snapshot-card" contenteditable="false">` +
  `<div class="note-snapshot-header"><span style="font-size: 12px; color: #64748b; font-weight: 500; display: flex; align-items: center; gap: 6px;"><svg ${svg} width="14" height="14" viewBox="0 0 24 24" fill="none" ${stroke}><rect x="3" y="3" width="18" height="18" rx="2" ry="2"></rect><circle cx="8.5" cy="8.5" r="1.5"></circle><polyline points="21 15 16 10 5 21"></polyline></svg>架构截图</span>` +
  `<span class="note-timestamp-chip" title="点击跳转视频" data-seconds="${seconds}" style="margin-left: auto;">${play(10)}${label}</span></div>` +
  `<img src="${image}" class="note-snapshot-image" alt="视频截图"></div>`

const gradient = (color: string) =>
  `style="background-color: transparent; background-image: linear-gradient(to top, ${color} 40%, transparent 40%);"`

// Each row is read and written both ways: the HTML is exactly what the document is stored as.
const stored: [string, JSONContent, string][] = [
  ['the empty document', doc({ type: 'paragraph' }), '<p></p>'],
  ['a chip at 0 s', doc(para(chip(0, '00:00'), text(' x'))), `<p>${chipHtml(0, '00:00')} x</p>`],
  [
    'the blanks of an indent and after a chip',
    doc(para(text('    a '), chip(1, '00:01'), text(' '))),
    `<p>    a ${chipHtml(1, '00:01')} </p>`,
  ],
  ['a card', doc(card(75, '01:15', frame)), cardHtml(75, '01:15', frame)],
  ['a card without frame', doc(card(3, '00:03', '')), cardHtml(3, '00:03', '')],
  [
    'an eight-digit highlight',
    doc(para(text('h', [{ type: 'highlight', attrs: { color: '#1e90ff80' } }]))),
    `<p><mark data-color="#1e90ff80" ${gradient('#1e90ff80')}>h</mark></p>`,
  ],
  [
    'a highlight without colour',
    doc(para(text('h', [{ type: 'highlight', attrs: { color: null } }]))),
    '<p><mark>h</mark></p>',
  ],
  [
    'a text colour',
    doc(para(text('c', [{ type: 'textStyle', attrs: { color: '#ef4444' } }]))),
    '<p><span style="color: #ef4444">c</span></p>',
  ],
  [
    'a link',
    doc(
      para(
        text('l', [
          {
            type: 'link',
            attrs: {
              href: 'https://a.example/',
              target: '_blank',
              rel: 'noopener noreferrer nofollow',
            },
          },
        ]),
      ),
    ),
    '<p><a target="_blank" rel="noopener noreferrer nofollow" href="https://a.example/">l</a></p>',
  ],
  [
    'ordered lists from 1 and from 3',
    doc(
      {
        type: 'orderedList',
        attrs: { start: 1, type: null },
        content: [{ type: 'listItem', content: [para(text('a'))] }],
      },
      {
        type: 'orderedList',
        attrs: { start: 3, type: null },
        content: [{ type: 'listItem', content: [para(text('b'))] }],
      },
    ),
    '<ol><li><p>a</p></li></ol><ol start="3"><li><p>b</p></li></ol>',
  ],
  [
    'headings, quote, rule and break',
    doc(
      { type: 'heading', attrs: { level: 3 }, content: [text('t')] },
      { type: 'blockquote', content: [para(text('q'), { type: 'hardBreak' }, text('r'))] },
      { type: 'horizontalRule' },
    ),
    '<h3>t</h3><blockquote><p>q<br>r</p></blockquote><hr>',
  ],
  [
    'the standard marks',
    doc(
      para(
        text('b', [{ type: 'bold' }]),
        text('i', [{ type: 'italic' }]),
        text('s', [{ type: 'strike' }]),
        text('u', [{ type: 'underline' }]),
        text('c', [{ type: 'code' }]),
      ),
    ),
    '<p><strong>b</strong><em>i</em><s>s</s><u>u</u><code>c</code></p>',
  ],
]

describe('notes HTML', () => {
  it.each(stored)('writes %s', (_name, json, html) => {
    expect(notesJsonToHtml(json)).toBe(html)
  })

  it.each(stored)('reads %s back', (_name, json, html) => {
    expect(notesHtmlToJson(html)).toEqual(json)
  })

  it('writes a link of another scheme with an empty href', () => {
    const link = {
      type: 'link',
      attrs: { href: 'javascript:alert(1)', target: '_blank', rel: 'x' },
    }
    expect(notesJsonToHtml(doc(para(text('j', [link]))))).toBe(
      '<p><a target="_blank" rel="x" href="">j</a></p>',
    )
  })
})

const attrsOf = (html: string, type: string) => {
  const found: unknown[] = []
  const walk = (node: JSONContent) => {
    if (node.type === type) found.push(node.attrs)
    node.content?.forEach(walk)
  }
  walk(notesHtmlToJson(html))
  return found
}
const marksOf = (html: string) => {
  const marks: unknown[] = []
  const walk = (node: JSONContent) => {
    node.marks?.forEach((mark) => {
      // A styled span also leaves an empty text-style mark; only what it carried counts here.
      if (mark.type === 'textStyle' && !mark.attrs?.color) return
      marks.push(mark.attrs ? { [mark.type]: mark.attrs } : mark.type)
    })
    node.content?.forEach(walk)
  }
  walk(notesHtmlToJson(html))
  return marks
}

describe('reading notes HTML', () => {
  it.each([
    ['12.7', ' 01:02 ', { seconds: 12, timeLabel: '01:02' }],
    ['-3', '', { seconds: 0, timeLabel: '00:00' }],
    ['x', '   ', { seconds: 0, timeLabel: '00:00' }],
    [null, null, { seconds: 0, timeLabel: '00:00' }],
  ])('normalises a chip with seconds %s and label %j', (seconds, label, attrs) => {
    const attributes =
      (seconds === null ? '' : ` data-seconds="${seconds}"`) +
      (label === null ? '' : ` data-time-label="${label}"`)
    expect(
      attrsOf(`<p><span data-type="timestampTag"${attributes}>inner</span></p>`, 'timestampTag'),
    ).toEqual([attrs])
  })

  it('reads the custom elements and writes them back in the stored form', () => {
    const html =
      '<orvanta-timestamp data-seconds="75" data-time-label="01:15"></orvanta-timestamp>' +
      `<orvanta-snapshot-card data-seconds="9" data-time-label="00:09" data-image-src="${frame}"></orvanta-snapshot-card>`
    expect(notesJsonToHtml(notesHtmlToJson(html))).toBe(
      `<p>${chipHtml(75, '01:15')}</p>${cardHtml(9, '00:09', frame)}`,
    )
  })

  it.each([
    [
      'b, i, del, strike',
      '<p><b>1</b> <i>2</i> <del>3</del> <strike>4</strike></p>',
      ['bold', 'italic', 'strike', 'strike'],
    ],
    [
      'styles',
      '<p><span style="font-weight: bold">1</span> <span style="font-style: italic">2</span> <span style="text-decoration: line-through">3</span> <span style="text-decoration: underline">4</span></p>',
      ['bold', 'italic', 'strike', 'underline'],
    ],
    [
      'the last colour declaration, unquoted',
      `<p><span style="color: red; color: '#123456'">c</span></p>`,
      [{ textStyle: { color: '#123456' } }],
    ],
    [
      'a highlight by its background style',
      '<p><mark style="background-color: #bbf7d0">m</mark></p>',
      [{ highlight: { color: '#bbf7d0' } }],
    ],
    ['a javascript: link as plain text', '<p><a href="javascript:alert(1)">j</a></p>', []],
  ])('reads %s', (_name, html, marks) => {
    expect(marksOf(html)).toEqual(marks)
  })

  it('drops a code block to a paragraph with code and deeper headings to paragraphs', () => {
    expect(notesJsonToHtml(notesHtmlToJson('<pre><code>q</code></pre><h4>h</h4>'))).toBe(
      '<p><code>q</code></p><p>h</p>',
    )
  })

  it('loads damaged stored notes as the empty document', () => {
    expect(storedNotesToJson(' DIRTY ')).toEqual(doc({ type: 'paragraph' }))
    expect(storedNotesToJson('a\nb')).toEqual(doc(para(text('a')), para(text('b'))))
  })
})

describe('hostile notes HTML', () => {
  const remote = 'http://127.0.0.1:9/beacon.png'

  it.each([
    [
      'data-color that closes the gradient',
      `<mark data-color="red 40%, transparent 40%), url(${remote}) 0 0, linear-gradient(red">m</mark>`,
    ],
    [
      'a background style with a url',
      `<mark style="background-color: red; background-color: url(${remote})">m</mark>`,
    ],
    ['an image set as colour', `<mark data-color="url(${remote})">m</mark>`],
  ])('keeps the text but no colour from %s', (_name, html) => {
    const written = notesJsonToHtml(notesHtmlToJson(`<p>${html}</p>`))
    expect(written).toBe('<p><mark>m</mark></p>')
  })

  it('drops a text colour that is not a colour', () => {
    expect(
      notesJsonToHtml(notesHtmlToJson(`<p><span style="color: url(${remote})">c</span></p>`)),
    ).toBe('<p><span>c</span></p>')
  })

  it.each([remote, 'https://a.example/x.jpg', '//a.example/x.jpg', 'javascript:alert(1)'])(
    'keeps a card whose image is %s, without the image',
    (image) => {
      const html = `<div data-type="snapshotCard" data-seconds="4" data-time-label="00:04" data-image-src="${image}"><img src="${image}"></div>`
      expect(notesJsonToHtml(notesHtmlToJson(html))).toBe(cardHtml(4, '00:04', ''))
    },
  )

  it.each([
    ['#fff', '#fff'],
    ['#ffff', '#ffff'],
    [' #1e90ff80 ', '#1e90ff80'],
    ['Crimson', 'Crimson'],
    ['rgb(1, 2, 3)', 'rgb(1, 2, 3)'],
    ['hsla(120 50% 50% / 0.5)', 'hsla(120 50% 50% / 0.5)'],
    ['#12345', null],
    ['red;', null],
    ['var(--x)', null],
    ['rgb(1,2,3) url(x)', null],
    ['', null],
  ])('takes %j as colour %j', (value, color) => {
    expect(readSafeColor(value)).toBe(color)
  })
})
