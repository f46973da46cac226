import { describe, expect, it } from 'vitest'
import { notesJsonToHtml } from '../course/notesSchema'
import { normalizeExportHtml } from './normalizeExportHtml'

const band = (color: string) =>
  `<mark style="border-radius: 2px; padding: 0 4px; box-decoration-break: clone; -webkit-box-decoration-break: clone; background-color: transparent !important; background-image: linear-gradient(to top, ${color} 0%, ${color} 40%, transparent 40%, transparent 100%) !important; opacity: 0.8;"`

describe('normalizeExportHtml', () => {
  it.each([
    [
      'its data colour',
      '<mark data-color=" #bbf7d0 ">x</mark>',
      `${band('#bbf7d0')} data-color=" #bbf7d0 ">x</mark>`,
    ],
    [
      'the colour of its style, the old style kept behind',
      '<mark style="background-color: #fecaca; color: red">x</mark>',
      `${band('#fecaca')} style="background-color: #fecaca; color: red">x</mark>`,
    ],
    ['the default colour', '<p><mark>x</mark></p>', `<p>${band('#fef08a')}>x</mark></p>`],
  ])('draws a highlight with %s', (_, html, expected) => {
    expect(normalizeExportHtml(html)).toBe(expected)
  })

  it('takes each card image from the document, in document order', () => {
    const first = 'data:image/jpeg;base64,AAAA'
    const second = 'data:image/jpeg;base64,BBBB'
    const doc = {
      type: 'doc',
      content: [
        { type: 'snapshotCard', attrs: { seconds: 1, timeLabel: '00:01', imageSrc: first } },
        {
          type: 'blockquote',
          content: [
            { type: 'snapshotCard', attrs: { seconds: 2, timeLabel: '00:02', imageSrc: second } },
          ],
        },
      ],
    }
    // The HTML carries no frames (as after a card lost its copy); the document has them.
    const html = notesJsonToHtml({
      type: 'doc',
      content: doc.content.map((node) =>
        node.type === 'snapshotCard'
          ? { ...node, attrs: { ...node.attrs, imageSrc: '' } }
          : {
              ...node,
              content: node.content!.map((n) => ({ ...n, attrs: { ...n.attrs, imageSrc: '' } })),
            },
      ),
    })
    const out = new DOMParser().parseFromString(normalizeExportHtml(html, doc), 'text/html')
    expect([...out.querySelectorAll('img')].map((img) => img.getAttribute('src'))).toEqual([
      first,
      second,
    ])
  })

  it('gives nothing for nothing', () => {
    expect(normalizeExportHtml('', null)).toBe('')
  })
})
