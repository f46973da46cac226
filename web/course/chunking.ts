import { generateId } from '../common/ids'
import type { ChunkDigest, TranscriptChunk, TranscriptSegment } from '../store/types'

/** A chunk closes before a line that would take its line lengths past this. */
export const chunkBudget = 8000
/** Each new chunk repeats the previous chunk's last lines, up to this many characters. */
export const carryOverBudget = 200
/** Points a digest earns when the question names a time inside it. */
const timeBonus = 10
/** Ranked digests handed to the chat. */
const rankedDigestCount = 3

/** One segment as the model reads it: "[12s-15s] text", times floored, text as stored. */
export function renderSegmentLine(segment: TranscriptSegment): string {
  return `[${Math.floor(segment.startTime)}s-${Math.floor(segment.endTime)}s] ${segment.text}`
}

/**
 * Cuts the transcript into chunks of about `chunkBudget` characters of rendered lines. Each chunk
 * after the first opens with the last whole lines of the one before (up to `carryOverBudget`
 * characters, always at least one line); a segment is never split.
 */
export function chunkTranscript(
  segments: readonly TranscriptSegment[] | undefined,
): TranscriptChunk[] {
  const chunks: TranscriptChunk[] = []
  let pending: { segment: TranscriptSegment; line: string }[] = []
  let runningLength = 0

  const close = (final: boolean) => {
    const first = pending[0]
    const last = pending[pending.length - 1]
    if (!first || !last) return
    const text = pending.map((entry) => entry.line).join(' ')
    chunks.push({
      id: generateId(),
      startTime: first.segment.startTime,
      endTime: last.segment.endTime,
      text,
      charCount: text.length,
    })
    if (final) {
      pending = []
      runningLength = 0
      return
    }
    let carried = 0
    let start = pending.length
    for (let index = pending.length - 1; index >= 0; index--) {
      const length = pending[index]?.line.length ?? 0
      if (index < pending.length - 1 && carried + length > carryOverBudget) break
      carried += length
      start = index
    }
    pending = pending.slice(start)
    runningLength = carried
  }

  for (const segment of segments ?? []) {
    const line = renderSegmentLine(segment)
    if (runningLength + line.length > chunkBudget && pending.length > 0) close(false)
    pending.push({ segment, line })
    runningLength += line.length
  }
  close(true)
  return chunks
}

const termPattern = /[A-Za-z0-9_\u4e00-\u9fa5]{2,}/g
const questionTimePattern = /(\d+)(?::|分)(\d+)/

function digestText(digest: ChunkDigest): string {
  return `${digest.summary} ${digest.keyPoints.join(' ')} ${digest.keywords.join(' ')}`
}

/**
 * The at most three digests that best match the question and the last two history entries,
 * best first; ties keep the given (transcript) order. A time like 12:30 or 12分30 in the question
 * adds a bonus to the digest that covers it.
 */
export function rankChunkDigests(
  question: string,
  history: readonly { content: string }[],
  digests: readonly ChunkDigest[],
): ChunkDigest[] {
  if (digests.length === 0) return []
  const searchText = `${question} ${history
    .slice(-2)
    .map((entry) => entry.content)
    .join(' ')}`
  const terms = [...new Set(searchText.match(termPattern) ?? [])]
  const timeMatch = questionTimePattern.exec(question)
  const time = timeMatch ? Number(timeMatch[1]) * 60 + Number(timeMatch[2]) : undefined

  const scored = digests.map((digest) => {
    const text = digestText(digest)
    let score = terms.filter((term) => text.includes(term)).length
    if (time !== undefined && digest.startTime <= time && time <= digest.endTime) score += timeBonus
    return { digest, score }
  })
  // Array.prototype.sort is stable, so equal scores keep transcript order.
  scored.sort((a, b) => b.score - a.score)
  return scored.slice(0, rankedDigestCount).map((entry) => entry.digest)
}

/** The chunks named by `ids` with their direct neighbours, in chunk order, each once. */
export function expandNeighbourChunks(
  chunks: readonly TranscriptChunk[],
  ids: readonly string[],
): TranscriptChunk[] {
  const marked = new Set<number>()
  for (const id of ids) {
    const index = chunks.findIndex((chunk) => chunk.id === id)
    if (index < 0) continue
    for (const neighbour of [index - 1, index, index + 1]) {
      if (neighbour >= 0 && neighbour < chunks.length) marked.add(neighbour)
    }
  }
  return chunks.filter((_, index) => marked.has(index))
}
