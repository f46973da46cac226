// What the benchmarks read from /proc and how they summarise rounds.
import { writeFileSync } from 'node:fs'
import { loadavg } from 'node:os'

export { descendants, statusKb } from '../../tests/e2e/harness/processes'

/** Sets the process's peak resident size (VmHWM) back to its present size. */
export function resetPeak(pid: number) {
  writeFileSync(`/proc/${pid}/clear_refs`, '5')
}

export function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b)
  const mid = sorted.length / 2
  return sorted.length % 2 ? sorted[Math.floor(mid)]! : (sorted[mid - 1]! + sorted[mid]!) / 2
}

/** "min / median / max" of the rounds, each formatted by `format`. */
export function spread(values: number[], format: (value: number) => string): string {
  return `${format(Math.min(...values))} / ${format(median(values))} / ${format(Math.max(...values))}`
}

/** The machine's load averages over 1, 5 and 15 minutes. */
export const loadAverage = () =>
  loadavg()
    .map((l) => l.toFixed(2))
    .join(' ')
