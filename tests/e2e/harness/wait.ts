// Named waits: a wait that runs out says what it waited for, and a case that times out says
// which waits were still open (reported by the setup file after a failed case).

type Open = { what: string; since: number }
const open = new Set<Open>()

/** Runs `work` as a named wait, listed as open until it settles. */
export async function waiting<T>(what: string, work: () => Promise<T>): Promise<T> {
  const entry = { what, since: Date.now() }
  open.add(entry)
  try {
    return await work()
  } finally {
    open.delete(entry)
  }
}

/** The waits still open that began at `since` or later, each with how long it has waited. */
export function openWaits(since = 0, now = Date.now()): string[] {
  return [...open]
    .filter((w) => w.since >= since)
    .map((w) => `${w.what} (for ${((now - w.since) / 1000).toFixed(1)} s)`)
}

/**
 * Checks `probe` every `intervalMs` until it gives a value other than undefined, null or false,
 * and gives that value. A probe that throws ends the wait with its error. After `timeoutMs` the
 * wait fails, naming `what`.
 */
export function waitFor<T>(
  what: string,
  probe: () => T | undefined | null | false | Promise<T | undefined | null | false>,
  { timeoutMs = 30_000, intervalMs = 50 } = {},
): Promise<T> {
  return waiting(what, async () => {
    for (const end = Date.now() + timeoutMs; ;) {
      const value = await probe()
      if (value !== undefined && value !== null && value !== false) return value
      if (Date.now() > end)
        throw new Error(`timed out after ${timeoutMs / 1000} s waiting for ${what}`)
      await new Promise((r) => setTimeout(r, intervalMs))
    }
  })
}
