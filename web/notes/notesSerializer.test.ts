import { Editor } from '@tiptap/core'
import { DOMSerializer } from '@tiptap/pm/model'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { notesSchemaExtensions } from '../course/notesSchema'
import { editorHtml, prepareEditorHtml } from './notesSerializer'

let editor: Editor | undefined
afterEach(() => {
  editor?.destroy()
  vi.useRealTimers()
  vi.restoreAllMocks()
})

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

describe('prepareEditorHtml', () => {
  it('serialises a loaded document one block per task, so the next save serialises nothing', () => {
    vi.useFakeTimers()
    const card = (n: number) =>
      `<div data-type="snapshotCard" data-seconds="${n}" data-time-label="00:0${n}" data-image-src="data:image/jpeg;base64,A${n}"></div>`
    editor = new Editor({ extensions: notesSchemaExtensions, content: '<p>a</p>' })
    editor.commands.setContent(`${card(1)}<p>b</p>${card(2)}`)
    const serialise = vi.spyOn(DOMSerializer.prototype, 'serializeNode')
    const stop = prepareEditorHtml(editor)
    expect(serialise).not.toHaveBeenCalled()
    vi.advanceTimersByTime(0)
    expect(serialise).toHaveBeenCalledTimes(1)
    vi.runAllTimers()
    expect(serialise).toHaveBeenCalledTimes(3)
    const html = editorHtml(editor)
    expect(serialise).toHaveBeenCalledTimes(3)
    expect(html).toBe(editor.getHTML())
    stop()
  })

  it('stops when asked', () => {
    vi.useFakeTimers()
    editor = new Editor({ extensions: notesSchemaExtensions, content: '<p>a</p><p>b</p>' })
    const serialise = vi.spyOn(DOMSerializer.prototype, 'serializeNode')
    prepareEditorHtml(editor)()
    vi.runAllTimers()
    expect(serialise).not.toHaveBeenCalled()
  })
})
