// Where the notes' inserts go. A snapshot card clicked on its caption or border is selected as a
// node, and inserting "at the selection" would replace it: the card is gone, and once the topic
// is switched undo cannot bring it back. Inserts therefore never replace a selection that holds a
// card; they go right beside it.
import type { Selection } from '@tiptap/pm/state'

/** The range an insert replaces. */
export interface InsertionRange {
  from: number
  to: number
}

/**
 * The selection itself, unless it holds a snapshot card: then the empty range right after it
 * (`side` "after", for chips, cards and model notes) or right before it ("before", for the
 * indent, which belongs in front of what is selected).
 */
export function insertionRange(
  selection: Selection,
  side: 'after' | 'before' = 'after',
): InsertionRange {
  const { from, to } = selection
  let holdsCard = false
  selection.$from.doc.nodesBetween(from, to, (node) => {
    if (node.type.name === 'snapshotCard') holdsCard = true
    return !holdsCard
  })
  if (!holdsCard) return { from, to }
  const at = side === 'after' ? to : from
  return { from: at, to: at }
}
