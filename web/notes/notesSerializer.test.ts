import { Editor } from '@tiptap/core'
import { afterEach, describe, expect, it } from 'vitest'
import { notesSchemaExtensions } from '../course/notesSchema'
import { editorHtml } from './notesSerializer'

let editor: Editor | undefined
afterEach(() => editor?.destroy())

describe('editorHtml', () => {
  it('gives exactly what the editor serialises, edit after edit', () => {
    editor = new Editor({
      extensions: notesSchemaExtensions,
      content:
        '<h2>t</h2><p>a <span data-type="timestampTag" data-seconds="5" data-time-label="00:05"></span> <mark data-color="#fef08a">b</mark></p>' +
        '<div data-type="snapshotCard" data-seconds="5" data-time-label="00:05" data-image-src="data:image/jpeg;base64,AA"></div><ul><li><p>c</p></li></ul>',
    })
    const steps = [
      () => editor?.commands.insertContentAt(2, 'x'),
      () => editor?.commands.insertContentAt(editor.state.doc.content.size, '<p>end</p>'),
      () => editor?.chain().setTextSelection({ from: 2, to: 4 }).setColor('#ef4444').run(),
      () => editor?.commands.setContent('<p></p>'),
    ]
    expect(editorHtml(editor)).toBe(editor.getHTML())
    for (const step of steps) {
      step()
      expect(editorHtml(editor)).toBe(editor.getHTML())
    }
  })
})
