// Stored notes to the HTML the notes editor loads. Notes are HTML since the editor exists; older
// ones are plain text, and "DIRTY" is what an interrupted save of an old version left behind.

/** The empty notes document. */
export const emptyNotesHtml = '<p></p>'

/** What `notesToEditorHtml` gives for damaged notes: the editor locks instead of loading. */
export const damagedNotesMarker = 'DIRTY_ERROR'

/** Escapes text for HTML content and attribute values; "&" first so nothing is escaped twice. */
export function escapeHtml(text: string): string {
  return text
    .replaceAll('&', '&amp;')
    .replaceAll('<', '&lt;')
    .replaceAll('>', '&gt;')
    .replaceAll('"', '&quot;')
    .replaceAll("'", '&#39;')
}

const tagPattern = /<\/?[a-z][\s\S]*>/i

/** Whether stored notes are HTML rather than legacy plain text. */
export function looksLikeHtml(text: string): boolean {
  const trimmed = text.trim()
  return (
    (trimmed.startsWith('<') && trimmed.endsWith('>')) ||
    tagPattern.test(text) ||
    text.includes('data-type="timestampTag"') ||
    text.includes('data-type="snapshotCard"')
  )
}

/**
 * The editor HTML for a topic's stored `notes`: HTML as it is, plain text one paragraph per line,
 * "<p></p>" for nothing, and `damagedNotesMarker` for the text "DIRTY".
 */
export function notesToEditorHtml(notes: unknown): string {
  if (typeof notes !== 'string') return emptyNotesHtml
  const text = notes.trim()
  if (!text) return emptyNotesHtml
  if (text === 'DIRTY') return damagedNotesMarker
  if (looksLikeHtml(text)) return text
  const html = text
    .split(/\r?\n+/)
    .map((line) => `<p>${escapeHtml(line)}</p>`)
    .join('')
  return html || emptyNotesHtml
}
