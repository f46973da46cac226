// Everything of the notes editor that needs the editor kit (TipTap and ProseMirror, the largest
// part of the page's code), in a chunk of its own: the first paint draws no editor, so this loads
// just after it (`loadNotesEditorKit`).
import { Editor, type EditorOptions } from '@tiptap/core'
import { EditorState } from '@tiptap/pm/state'
import { notesParseOptions } from '../course/notesSchema'
import { notesEditorExtensions } from './notesEditorExtensions'

export { EditorContent } from '@tiptap/react'
export { NotesToolbar } from './NotesToolbar'
export { editorBlocks, editorHtml, joinBlocks, prepareEditorHtml } from './notesSerializer'

/** The notes editor with the notes schema, its views and keys. */
export function createNotesEditor(options: Partial<EditorOptions>): Editor {
  return new Editor({ ...options, extensions: notesEditorExtensions() })
}

/** Loads notes HTML as the document, without an undo step and without reporting an update. */
export function loadNotesHtml(editor: Editor, html: string, changed: boolean) {
  if (changed)
    editor.commands.setContent(html, { emitUpdate: false, parseOptions: notesParseOptions })
  // A load must not be a step that undo reverts: that would write the previous topic's notes (or
  // the empty start document) into this topic. A new state has a new, empty history.
  const { doc, selection, plugins } = editor.state
  editor.view.updateState(EditorState.create({ doc, selection, plugins }))
}
