// The host's processes as /proc shows them: found below the driver that started them.
import { readdirSync, readFileSync } from 'node:fs'

/** Process ids below `ancestor` whose command name starts with `prefix` (cut to 15 characters). */
export function descendants(ancestor: number, prefix: string): number[] {
  const parents = new Map<number, number>()
  const names = new Map<number, string>()
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8')
      const close = stat.lastIndexOf(')')
      names.set(Number(entry), stat.slice(stat.indexOf('(') + 1, close))
      parents.set(Number(entry), Number(stat.slice(close + 2).split(' ')[1]))
    } catch {
      // gone meanwhile
    }
  }
  const below = (pid: number): boolean => {
    for (let p = parents.get(pid); p !== undefined && p > 1; p = parents.get(p)) {
      if (p === ancestor) return true
    }
    return false
  }
  return [...names].filter(([pid, name]) => name.startsWith(prefix) && below(pid)).map(([p]) => p)
}

/** A memory figure of /proc/PID/status in KiB (0 once the process is gone). */
export function statusKb(
  pid: number,
  field: 'VmRSS' | 'VmHWM' | 'RssAnon' | 'RssFile' | 'RssShmem',
): number {
  try {
    const match = new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(
      readFileSync(`/proc/${pid}/status`, 'utf8'),
    )
    return match ? Number(match[1]) : 0
  } catch {
    return 0
  }
}
