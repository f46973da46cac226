const units = ['B', 'KB', 'MB', 'GB', 'TB']

/** A byte count in the largest unit that keeps it at 1 or more, with at most two decimals. */
export function formatBytes(bytes: number): string {
  if (bytes === 0) return '0 B'
  const i = Math.floor(Math.log(bytes) / Math.log(1024))
  // Fixed to two decimals first, so 1048575 reads "1024 KB"; then the zeros and point go.
  const value = (bytes / 1024 ** i).toFixed(2).replace(/\.?0+$/, '')
  return `${value} ${units[i] ?? ''}`
}
