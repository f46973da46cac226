// Literal, case-insensitive search over every topic: title, stored outline, notes text and each
// transcript segment. The query is never turned into a pattern.
import type { JSONContent } from '@tiptap/core'
import { storedNotesToJson } from '../course/notesSchema'
import type { Topic } from '../store/types'

export type SearchResultType = 'title' | 'outline' | 'notes' | 'transcript'

export interface SearchResult {
  /** The topic id and "-title", "-outline", "-notes" or "-transcript-" with the segment's start. */
  id: string
  topicId: string
  topicTitle: string
  type: SearchResultType
  contentSnippet: string
  /** Seconds; transcript results only. */
  startTime?: number
}

/** The text of a notes document: every text node followed by one blank, trimmed. */
export function extractDocText(doc: JSONContent | null | undefined): string {
  if (!doc) return ''
  const parts: string[] = []
  const walk = (node: JSONContent) => {
    if (node.type === 'text' && typeof node.text === 'string') parts.push(node.text, ' ')
    for (const child of node.content ?? []) walk(child)
  }
  walk(doc)
  return parts.join('').trim()
}

/**
 * The text around the first occurrence of `q` (lower-cased) in `text`: 30 code units before the
 * match start to 100 after it, "..." where cut, line feeds as blanks.
 */
export function makeSnippet(text: string, q: string, lowered = text.toLowerCase()): string {
  const i = Math.max(0, lowered.indexOf(q))
  const start = Math.max(0, i - 30)
  const end = Math.min(text.length, i + 100)
  return (
    (start > 0 ? '...' : '') +
    text.slice(start, end).replaceAll('\n', ' ') +
    (end < text.length ? '...' : '')
  )
}

/** A snippet cut into plain and marked pieces at every case-insensitive occurrence of `query`. */
export function markOccurrences(
  snippet: string,
  query: string,
): { text: string; marked: boolean }[] {
  if (query.trim() === '') return [{ text: snippet, marked: false }]
  const lowered = snippet.toLowerCase()
  const q = query.toLowerCase()
  const pieces: { text: string; marked: boolean }[] = []
  let from = 0
  for (let at = lowered.indexOf(q); at !== -1; at = lowered.indexOf(q, from)) {
    if (at > from) pieces.push({ text: snippet.slice(from, at), marked: false })
    pieces.push({ text: snippet.slice(at, at + q.length), marked: true })
    from = at + q.length
  }
  if (from < snippet.length) pieces.push({ text: snippet.slice(from), marked: false })
  return pieces
}

// What a topic is searched in, lower-cased once per topic record.
interface TopicText {
  title: string
  titleLower: string
  outlineLower: string
  notes: string | null
  notesLower: string
  segmentsLower: string[]
}

const topicTexts = new WeakMap<Topic, TopicText>()

function textOf(topic: Topic): TopicText {
  let text = topicTexts.get(topic)
  if (text) return text
  const title = typeof topic.title === 'string' ? topic.title : ''
  const outline = typeof topic.outline === 'string' ? topic.outline : ''
  // Read as the editor loads them, on an inert document; damaged notes read as empty.
  const notes = topic.notes ? extractDocText(storedNotesToJson(topic.notes)) : null
  text = {
    title,
    titleLower: title.toLowerCase(),
    outlineLower: outline.toLowerCase(),
    notes,
    notesLower: notes?.toLowerCase() ?? '',
    segmentsLower: (topic.transcripts ?? []).map((segment) => String(segment.text).toLowerCase()),
  }
  topicTexts.set(topic, text)
  return text
}

/** Every hit of `query` in the library, topic by topic in store order; none for a blank query. */
export function searchTopics(topics: readonly Topic[], query: string): SearchResult[] {
  if (query.trim() === '') return []
  const q = query.toLowerCase()
  const results: SearchResult[] = []
  // Results are written out field by field: a common character gives thousands of them, and
  // spreading a shared base into each costs several times the search itself.
  const hit = (
    topic: Topic,
    text: TopicText,
    type: SearchResultType,
    id: string,
    contentSnippet: string,
    startTime?: number,
  ): SearchResult =>
    startTime === undefined
      ? { id, topicId: topic.id, topicTitle: text.title, type, contentSnippet }
      : { id, topicId: topic.id, topicTitle: text.title, type, contentSnippet, startTime }
  for (const topic of topics) {
    const text = textOf(topic)
    if (text.titleLower.includes(q))
      results.push(hit(topic, text, 'title', `${topic.id}-title`, text.title))
    if (text.outlineLower.includes(q))
      results.push(
        hit(
          topic,
          text,
          'outline',
          `${topic.id}-outline`,
          makeSnippet(topic.outline, q, text.outlineLower),
        ),
      )
    if (text.notes !== null && text.notesLower.includes(q))
      results.push(
        hit(topic, text, 'notes', `${topic.id}-notes`, makeSnippet(text.notes, q, text.notesLower)),
      )
    const segments = topic.transcripts ?? []
    const lowered = text.segmentsLower
    const last = lowered.length - 1
    for (let k = 0; k <= last; k++) {
      if (!lowered[k]!.includes(q)) continue
      const segment = segments[k]!
      // The segment between its neighbours, each joined by one blank.
      let context = String(segment.text)
      let lowerContext = lowered[k]!
      if (k > 0) {
        context = `${String(segments[k - 1]!.text)} ${context}`
        lowerContext = `${lowered[k - 1]!} ${lowerContext}`
      }
      if (k < last) {
        context = `${context} ${String(segments[k + 1]!.text)}`
        lowerContext = `${lowerContext} ${lowered[k + 1]!}`
      }
      results.push(
        hit(
          topic,
          text,
          'transcript',
          `${topic.id}-transcript-${segment.startTime}`,
          makeSnippet(context, q, lowerContext),
          segment.startTime,
        ),
      )
    }
  }
  return results
}
