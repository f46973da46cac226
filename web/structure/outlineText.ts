import type { GenerationProgress } from '../store/types'

/** Seconds of "h:m:s" or "m:s"; 0 for another count of parts or a part that is not a number. */
export function parseClockTime(text: string): number {
  const parts = text.split(':').map(Number)
  if (parts.some((part) => Number.isNaN(part))) return 0
  const [a = 0, b = 0, c = 0] = parts
  if (parts.length === 3) return a * 3600 + b * 60 + c
  if (parts.length === 2) return a * 60 + b
  return 0
}

/** Link targets that the outline's time buttons carry. */
export const seekLinkPrefix = '#seek?t='

const bracketedTime = /\[(\d{1,2}:\d{2}(?::\d{2})?)\]/g

/** Every bracketed time of a Markdown outline as a link to that moment ([05:12] → 312 s). */
export function linkOutlineTimes(markdown: string): string {
  return markdown.replace(
    bracketedTime,
    (_, time: string) => `[${time}](${seekLinkPrefix}${parseClockTime(time)})`,
  )
}

/** The chapters of a JSON outline, or null when the text is not a JSON array. */
export function parseOutlineChapters(outline: string): unknown[] | null {
  try {
    const parsed: unknown = JSON.parse(outline)
    return Array.isArray(parsed) ? parsed : null
  } catch {
    return null
  }
}

/** Per cent filled of the outline run's bar; null (no bar) outside a MAP stage with steps. */
export function outlineBarPercent(progress: GenerationProgress | null | undefined): number | null {
  if (!progress || progress.stage !== 'map' || !progress.total) return null
  return Math.max(2, ((progress.current ?? 0) / progress.total) * 100)
}

/** Per cent filled of the slide extraction's bar; a total of 0 counts as 1. */
export function slidesBarPercent(progress: GenerationProgress | null | 0 | undefined): number {
  if (!progress) return 2
  return Math.max(2, ((progress.current ?? 0) / (progress.total || 1)) * 100)
}
