function wholeSeconds(seconds: number): number {
  return Number.isFinite(seconds) && seconds > 0 ? seconds : 0
}

const pad = (value: number, width = 2) => String(value).padStart(width, '0')

/** Minutes and seconds ("mm:ss") of a position; minutes are not capped (3725 → "62:05"). */
export function formatClock(seconds: number): string {
  const whole = Math.floor(wholeSeconds(seconds))
  return `${pad(Math.floor(whole / 60))}:${pad(whole % 60)}`
}

/** A WebVTT cue time "hh:mm:ss.mmm"; hours are not capped (360000.25 → "100:00:00.250"). */
export function formatVttTimestamp(seconds: number): string {
  const t = wholeSeconds(seconds)
  const whole = Math.floor(t)
  // Rounded to the microsecond first so binary noise (2.3 − 2 = 0.2999…) does not lose a millisecond.
  const millis = Math.min(999, Math.floor(Math.round((t - whole) * 1e6) / 1e3))
  return `${pad(Math.floor(whole / 3600))}:${pad(Math.floor((whole % 3600) / 60))}:${pad(whole % 60)}.${pad(millis, 3)}`
}
