import { describe, expect, it } from 'vitest'
import { escapeHtml, looksLikeHtml, notesToEditorHtml } from './notesHtml'

describe('notesToEditorHtml', () => {
  it.each([
    ['null', null, '<p></p>'],
    ['a number', 42, '<p></p>'],
    ['blank text', ' \n ', '<p></p>'],
    ['DIRTY with blanks around it', ' DIRTY ', 'DIRTY_ERROR'],
    ['dirty in lower case', 'dirty', '<p>dirty</p>'],
    ['two lines', 'a\n\nb', '<p>a</p><p>b</p>'],
    ['CR LF pairs: the second CR starts an empty line', 'a\r\n\r\nb', '<p>a</p><p></p><p>b</p>'],
    ['a lone less-than sign', '1 < 2', '<p>1 &lt; 2</p>'],
    ['quotes and ampersands', `"Tom" & 'Jerry'`, '<p>&quot;Tom&quot; &amp; &#39;Jerry&#39;</p>'],
    ['a tag', '<b>x</b>', '<b>x</b>'],
    ['text around a tag', 'see <em>this</em> now', 'see <em>this</em> now'],
    ['HTML trimmed', '  <p>x</p>\n', '<p>x</p>'],
  ])('loads %s', (_name, stored, html) => {
    expect(notesToEditorHtml(stored)).toBe(html)
  })
})

describe('looksLikeHtml', () => {
  it.each([
    ['<x>', true],
    ['a </p> b', true],
    ['a <B>', true],
    ['<3 and > 2', false],
    ['1 < 2 > 0', false],
    ['x data-type="snapshotCard" y', true],
    ['x data-type="timestampTag"', true],
    ['plain', false],
  ])('%s → %s', (text, expected) => {
    expect(looksLikeHtml(text)).toBe(expected)
  })
})

describe('escapeHtml', () => {
  it('escapes the ampersand first so entities are not escaped twice', () => {
    expect(escapeHtml(`&lt;<a href="x">'`)).toBe('&amp;lt;&lt;a href=&quot;x&quot;&gt;&#39;')
  })
})
