// Indent and outdent for the toolbar and the Tab keys: list items move a level, other text gets
// or loses four spaces.
import type { Editor } from '@tiptap/core'
import { insertionRange } from './insertionRange'

const indentText = '    '

/**
 * Sinks the list item under its previous sibling, else inserts four spaces at the cursor (before
 * a selected card, never over it).
 */
export function indent(editor: Editor): void {
  if (editor.can().sinkListItem('listItem')) {
    editor.chain().focus().sinkListItem('listItem').run()
    return
  }
  const range = insertionRange(editor.state.selection, 'before')
  editor.chain().focus().insertContentAt(range, indentText).run()
}

/** Lifts the list item a level, else deletes four spaces right before the cursor, else nothing. */
export function outdent(editor: Editor): void {
  if (editor.can().liftListItem('listItem')) {
    editor.chain().focus().liftListItem('listItem').run()
    return
  }
  const { from } = editor.state.selection
  const start = from - indentText.length
  // A block boundary reads as a line break and a chip as one character, so only four real
  // spaces in the same block match.
  if (start < 0 || editor.state.doc.textBetween(start, from, '\n', '\ufffc') !== indentText) return
  editor.chain().focus().deleteRange({ from: start, to: from }).run()
}
