/** What an interrupted save of an old version left as a topic's notes in place of the HTML. */
export const damagedNotesText = 'DIRTY'

/**
 * Whether `notes` is that placeholder, spaces around it included: the store never saves it, and
 * the editor shows the notes as damaged until they are reset.
 */
export const isDamagedNotes = (notes: unknown): boolean =>
  typeof notes === 'string' && notes.trim() === damagedNotesText
