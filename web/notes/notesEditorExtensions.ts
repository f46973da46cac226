// The editor's extensions: the notes schema with its on-screen views and the Tab keys.
import { type Extensions, Extension } from '@tiptap/core'
import { seekVideoTo } from '../common/playerVideo'
import { notesExtensionsWith } from '../course/notesSchema'
import { useAppStore } from '../store/appStore'
import { indent, outdent } from './indent'
import { SnapshotCardView, TimestampTagView } from './noteNodeViews'

/** Tab and Shift+Tab stay in the editor: they indent and outdent, also outside lists. */
const TabKeys = Extension.create({
  name: 'notesTabKeys',
  // Before the list item's own Tab handling, which gives up outside lists.
  priority: 1000,
  addKeyboardShortcuts() {
    return {
      Tab: ({ editor }) => {
        indent(editor)
        return true
      },
      'Shift-Tab': ({ editor }) => {
        outdent(editor)
        return true
      },
    }
  },
})

const onSeek = (seconds: number) => seekVideoTo(seconds, useAppStore.getState())

/** Everything the notes editor is made of. */
export function notesEditorExtensions(): Extensions {
  return [
    ...notesExtensionsWith({
      timestampTag: TimestampTagView.configure({ onSeek }),
      snapshotCard: SnapshotCardView.configure({ onSeek }),
    }),
    TabKeys,
  ]
}
