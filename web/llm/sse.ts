function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null
}

function partTexts(parts: unknown): string {
  if (!Array.isArray(parts)) return ''
  return parts
    .map((part: unknown) => (isRecord(part) && typeof part.text === 'string' ? part.text : ''))
    .join('')
}

/**
 * The answer text carried by one stream event, possibly empty: a chat-completions delta (text or
 * parts), a responses-form `delta` text, or the texts of an `output` list.
 */
export function extractStreamDelta(event: unknown): string {
  if (!isRecord(event)) return ''
  const firstChoice = Array.isArray(event.choices) ? (event.choices[0] as unknown) : undefined
  const delta = isRecord(firstChoice) ? firstChoice.delta : undefined
  const content = isRecord(delta) ? delta.content : undefined
  if (typeof content === 'string') return content
  if (Array.isArray(content)) {
    const joined = partTexts(content)
    if (joined) return joined
  }
  if (typeof event.delta === 'string') return event.delta
  if (!Array.isArray(event.output)) return ''
  return event.output
    .map((item: unknown) => (isRecord(item) ? partTexts(item.content) : ''))
    .join('')
}

/** Receivers of the parsed stream. */
export interface SseHandlers {
  onDelta: (text: string) => void
  onThinkingDelta?: (text: string) => void
}

/** Splits received text into server-sent events and feeds their deltas to the handlers. */
export interface SseReader {
  /** Adds received text; true once an event has finished the stream (the rest is dropped). */
  push(text: string): boolean
  /** Handles what is left in the buffer as a last event, when it is not blank. */
  flush(): void
  /** All answer deltas so far, joined. */
  readonly text: string
}

/**
 * A reader for one stream: events end at two line feeds in a row, only "data:" lines count, and
 * "[DONE]" finishes the stream. Events that cannot be read are skipped.
 */
export function createSseReader(handlers: SseHandlers): SseReader {
  let buffer = ''
  let answer = ''

  // True when the event finishes the stream. Events that cannot be read are skipped.
  function handleEvent(eventText: string): boolean {
    const data: string[] = []
    for (const raw of eventText.split('\n')) {
      const line = raw.trim()
      if (line.startsWith('data:')) data.push(line.slice(5).replace(/^\s/, ''))
    }
    if (data.length === 0) return false
    const joined = data.join('\n')
    if (joined === '[DONE]') return true
    try {
      const event: unknown = JSON.parse(joined)
      if (
        isRecord(event) &&
        event.type === 'response.reasoning_summary_text.delta' &&
        typeof event.delta === 'string'
      ) {
        handlers.onThinkingDelta?.(event.delta)
        return false
      }
      const delta = extractStreamDelta(event)
      if (delta) {
        answer += delta
        handlers.onDelta(delta)
      }
    } catch {
      // Not JSON, or a callback threw: the event counts as ignored.
    }
    return false
  }

  return {
    push(text) {
      buffer += text
      const events = buffer.split('\n\n')
      buffer = events.pop() ?? ''
      for (const event of events) {
        if (handleEvent(event)) {
          buffer = ''
          return true
        }
      }
      return false
    },
    flush() {
      const rest = buffer
      buffer = ''
      if (rest.trim()) handleEvent(rest)
    },
    get text() {
      return answer
    },
  }
}
