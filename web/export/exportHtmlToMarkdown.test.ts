import type { JSONContent } from '@tiptap/core'
import { describe, expect, it } from 'vitest'
import { notesJsonToHtml } from '../course/notesSchema'
import { card, chip, doc, frame, para, text } from '../testing/notesDocument'
import { exportHtmlToMarkdown } from './exportHtmlToMarkdown'
import { normalizedNotesElement, normalizeExportHtml } from './normalizeExportHtml'

const highlight = (color: string | null) => [{ type: 'highlight', attrs: { color } }]
/** The notes as the file gets them: stored HTML, normalised, converted. */
const markdownOf = (document: JSONContent) =>
  exportHtmlToMarkdown(normalizeExportHtml(notesJsonToHtml(document), document))

describe('exportHtmlToMarkdown', () => {
  it.each([
    [
      'two adjacent highlights, one blank between',
      doc(para(text('A', highlight('#fef08a')), text('B', highlight('#bbf7d0')))),
      '==A== ==B==',
    ],
    [
      'a highlight without colour (normalised to the default)',
      doc(para(text('H', highlight(null)))),
      '==H==',
    ],
    [
      'a chip between words',
      doc(para(text('见'), chip(65, '01:05'), text('处'))),
      '见 `[01:05]` 处',
    ],
    [
      'a card with its frame',
      doc(card(75, '01:15', frame)),
      `---\n**📸 截图 [01:15]**\n\n![](${frame})\n\n---`,
    ],
    [
      'headings, lists and a rule',
      doc(
        { type: 'heading', attrs: { level: 2 }, content: [text('小节')] },
        { type: 'bulletList', content: [{ type: 'listItem', content: [para(text('点'))] }] },
        { type: 'orderedList', content: [{ type: 'listItem', content: [para(text('一'))] }] },
        { type: 'horizontalRule' },
        para(text('x', [{ type: 'italic' }]), text('y', [{ type: 'bold' }])),
      ),
      // A list item's paragraph leaves the item's indent on the line after it.
      '## 小节\n\n*   点\n    \n\n1.  一\n    \n\n* * *\n\n_x_**y**',
    ],
    [
      'Markdown characters in text',
      doc(para(text('a_b *c* [d] `e` \\'))),
      'a\\_b \\*c\\* \\[d\\] \\`e\\` \\\\',
    ],
  ])('writes %s', (_, document, expected) => {
    expect(markdownOf(document)).toBe(expected)
  })

  it.each([
    ['coloured on one line', '<mark data-color="#fef08a">A</mark>', '==A=='],
    ['coloured by its style', '<mark style="background-color: red">A</mark>', '==A=='],
    ['uncoloured', '<mark>A</mark>', '**A**'],
    ['coloured over a line break', '<mark data-color="#fef08a">A<br>B</mark>', '**A  \nB**'],
    ['empty', '<p>x<mark> </mark>y</p>', 'x y'],
  ])('draws a highlight %s', (_, html, expected) => {
    expect(exportHtmlToMarkdown(html)).toBe(expected)
  })

  it('writes the same from the parsed notes as from the normalised HTML', () => {
    const document = doc(
      para(text('A', highlight('#fef08a')), text('B', highlight(null)), chip(3, '00:03')),
      card(75, '01:15', frame),
      para(text('x_y', [{ type: 'bold' }])),
    )
    const html = notesJsonToHtml(document)
    // The stored HTML lost the frame; the editor's document still has it.
    const stale = html.replaceAll(frame, '')
    for (const given of [html, stale, '<p><mark style="background-color: red">r</mark></p>']) {
      expect(exportHtmlToMarkdown(normalizedNotesElement(given, document)!)).toBe(
        exportHtmlToMarkdown(normalizeExportHtml(given, document)),
      )
    }
    expect(exportHtmlToMarkdown(normalizedNotesElement(stale, document)!)).toContain(
      `![](${frame})`,
    )
  })

  it('gives a card without an image an empty link target', () => {
    const html = '<div data-type="snapshotCard" data-time-label="00:03"><div>x</div></div>'
    expect(exportHtmlToMarkdown(html)).toContain('![]()')
  })

  it('gives nothing for nothing', () => {
    expect(exportHtmlToMarkdown('')).toBe('')
  })
})
