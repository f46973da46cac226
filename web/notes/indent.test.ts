import { Editor } from '@tiptap/core'
import { afterEach, describe, expect, it } from 'vitest'
import { notesParseOptions, notesSchemaExtensions } from '../course/notesSchema'
import { indent, outdent } from './indent'

let editor: Editor | undefined
afterEach(() => editor?.destroy())

function open(html: string, caret: number) {
  editor = new Editor({
    extensions: notesSchemaExtensions,
    content: html,
    parseOptions: notesParseOptions,
  })
  editor.commands.setTextSelection(caret)
  return editor
}

describe('indent and outdent', () => {
  it.each([
    ['after four spaces deletes them', '<p>a    b</p>', 6, '<p>ab</p>'],
    ['after three spaces deletes nothing', '<p>a   b</p>', 5, '<p>a   b</p>'],
    // Two spaces, then the boundary to the previous block, then two spaces: not four spaces.
    ['across a block boundary deletes nothing', '<p>a  </p><p>  b</p>', 8, '<p>a  </p><p>  b</p>'],
  ])('outdent outside a list %s', (_name, html, caret, expected) => {
    const target = open(html, caret)
    outdent(target)
    expect(target.getHTML()).toBe(expected)
  })

  it('indents text with four spaces and a second list item under the first', () => {
    const text = open('<p>ab</p>', 2)
    indent(text)
    expect(text.getHTML()).toBe('<p>a    b</p>')
    text.destroy()

    const list = open('<ul><li><p>one</p></li><li><p>two</p></li></ul>', 12)
    indent(list)
    expect(list.getHTML()).toBe('<ul><li><p>one</p><ul><li><p>two</p></li></ul></li></ul>')
    outdent(list)
    expect(list.getHTML()).toBe('<ul><li><p>one</p></li><li><p>two</p></li></ul>')
  })
})
