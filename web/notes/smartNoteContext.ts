// What the model is told about the moment a smart note is asked for, and where its popup opens.
import { indentJsonOutline } from '../course/prompts'
import type { Topic, TranscriptSegment } from '../store/types'

/** The input of a note written by the model. */
export interface SmartNoteContext {
  topicId: string
  /** JPEG data URL of the frame, or "". */
  screenshotSrc: string
  /** Whole seconds, at least 0. */
  currentTime: number
  nearbyTranscripts: string
  outline: string
  existingNotes: string
}

/** Viewport pixels of the popup's top left corner. */
export interface PopupPosition {
  top: number
  left: number
}

export const smartNotePopupWidth = 380
export const smartNotePopupHeight = 450
const edgeMargin = 20
const nearbySeconds = 180
const leadingSegments = 50
const transcriptLimit = 3000
const notesLimit = 3000
const outlineLimit = 10_000

/**
 * The transcript around second `n`: every segment within 180 s when `n` falls inside one, else
 * the start of the lecture (the first 50 segments); at most 3,000 characters.
 */
export function nearbyTranscriptText(segments: readonly TranscriptSegment[], n: number): string {
  const inside = segments.some((segment) => segment.startTime <= n && n < segment.endTime)
  const chosen = inside
    ? segments.filter(
        (segment) =>
          segment.endTime >= Math.max(0, n - nearbySeconds) &&
          segment.startTime <= n + nearbySeconds,
      )
    : segments.slice(0, leadingSegments)
  return chosen
    .map((segment) => segment.text)
    .join('\n')
    .slice(0, transcriptLimit)
}

/** The context for `topic` at second `n`; `notesText` is the editor's text, blocks joined by LF. */
export function buildSmartNoteContext(
  topic: Topic,
  n: number,
  frame: string,
  notesText: string,
): SmartNoteContext {
  return {
    topicId: topic.id,
    screenshotSrc: frame,
    currentTime: n,
    nearbyTranscripts: nearbyTranscriptText(
      Array.isArray(topic.transcripts) ? topic.transcripts : [],
      n,
    ),
    outline: indentJsonOutline(typeof topic.outline === 'string' ? topic.outline : '').slice(
      0,
      outlineLimit,
    ),
    existingNotes: notesText.slice(-notesLimit),
  }
}

/** Opens the popup 10 px below the caret, kept 20 px inside the window where it fits. */
export function smartNotePopupPosition(
  caret: { left: number; bottom: number },
  viewport: { width: number; height: number },
): PopupPosition {
  let left = caret.left
  let top = caret.bottom + 10
  if (left + smartNotePopupWidth > viewport.width)
    left = viewport.width - smartNotePopupWidth - edgeMargin
  if (left < edgeMargin) left = edgeMargin
  if (top + smartNotePopupHeight > viewport.height)
    top = viewport.height - smartNotePopupHeight - edgeMargin
  if (top < edgeMargin) top = edgeMargin
  return { top, left }
}
