// The host's page storage as the page sees it, in memory: changes are batched per task and
// committed as one transaction at the task's end (`endTask`); a batch that fails is held, merged
// in order with later ones and retried, reads and `keys` see it, and the failure is reported
// through `writeFailure()` and the window's event at once and again when everything held landed.
// A crash loses what is held; a restart reads the disk. Reads may be made to throw per key.
import {
  type HostStorage,
  hostStorageWriteEvent,
  storageDamagedErrorName,
} from '../store/libraryStorage'

type Batch = Map<string, string | null>

/** A read error as the host throws it for a value damaged on disk. */
export function storageDamagedError(): Error {
  const error = new Error('storage read failed: the stored value is damaged')
  error.name = storageDamagedErrorName
  return error
}

/** A read error as the host throws it for a lock held elsewhere: it may pass. */
export const storageBusyError = () => new Error('storage read failed: database is locked')

export interface HostStorageDouble {
  host: Required<HostStorage>
  /** What is on disk. */
  disk: Map<string, string>
  /** Ends the page's task: its batch goes after the held ones, and all are tried. */
  endTask: () => void
  /** Makes every commit fail with `failure` (null: commits land again, at the next `endTask`). */
  failWrites: (failure: string | null) => void
  /** The host ends without a flush: what is held is lost. */
  crash: () => void
  /** Makes reads of `key` throw `error` (null: read again). */
  failReads: (key: string, error: Error | null) => void
  /** Every `writeFailure` the page was told of, in order. */
  reported: (string | null)[]
}

/** A fresh host storage over `disk` (a profile as stored). */
export function hostStorageDouble(initial: Record<string, string> | Map<string, string> = {}) {
  const disk = new Map(initial instanceof Map ? initial : Object.entries(initial))
  const held: Batch[] = []
  let batch: Batch = new Map()
  let failing: string | null = null
  let failure: string | null = null
  const readErrors = new Map<string, Error>()
  const reported: (string | null)[] = []

  const tell = (next: string | null) => {
    if (next === failure) return
    failure = next
    reported.push(next)
    globalThis.window?.dispatchEvent(
      new CustomEvent(hostStorageWriteEvent, { detail: { failure: next } }),
    )
  }
  const pending = () => [...held, batch]
  const lookup = (key: string): string | null | undefined => {
    for (const changes of pending().reverse()) if (changes.has(key)) return changes.get(key)
    return undefined
  }
  const queue = (key: string, value: string | null) => {
    if (typeof key !== 'string') throw new TypeError('storage key must be a string')
    batch.set(key, value)
  }

  const host: Required<HostStorage> = {
    getItem: (key) => {
      const error = readErrors.get(key)
      if (error) throw error
      const value = lookup(key)
      return value === undefined ? (disk.get(key) ?? null) : value
    },
    setItem: (key, value) => queue(key, String(value)),
    setItemPieces: (key, pieces) => queue(key, pieces.join('')),
    removeItem: (key) => queue(key, null),
    keys: (prefix) => {
      const all = new Map<string, boolean>()
      for (const key of disk.keys()) all.set(key, true)
      for (const changes of pending())
        for (const [key, value] of changes) all.set(key, value !== null)
      return [...all]
        .filter(([key, present]) => present && key.startsWith(prefix))
        .map(([key]) => key)
        .sort()
    },
    writeFailure: () => failure,
  }

  const endTask = () => {
    if (batch.size > 0) held.push(batch)
    batch = new Map()
    if (held.length === 0) return
    if (failing !== null) return tell(failing)
    for (const changes of held.splice(0))
      for (const [key, value] of changes) {
        if (value === null) disk.delete(key)
        else disk.set(key, value)
      }
    tell(null)
  }

  const double: HostStorageDouble = {
    host,
    disk,
    endTask,
    failWrites: (next) => void (failing = next),
    crash: () => {
      held.length = 0
      batch = new Map()
    },
    failReads: (key, error) => void (error ? readErrors.set(key, error) : readErrors.delete(key)),
    reported,
  }
  return double
}
