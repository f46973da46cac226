/**
 * A finite number from a setting or an answer: finite numbers pass unchanged, texts are converted
 * (surrounding white space ignored, the empty text giving 0), anything else gives `fallback`.
 */
export function toFiniteNumber(value: unknown, fallback: number): number {
  if (typeof value === 'number') return Number.isFinite(value) ? value : fallback
  if (typeof value === 'string') {
    const converted = Number(value)
    return Number.isFinite(converted) ? converted : fallback
  }
  return fallback
}
