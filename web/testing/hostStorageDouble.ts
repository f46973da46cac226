// The host's page storage as the page sees it, in memory, with the host's whole contract:
// changes are batched per task and committed as one transaction at the task's end (`endTask`);
// a batch that fails for a cause that may pass is held, merged in order with later ones and
// retried on the double's own timer and at each task's end; reads and `keys` see it; the failure
// is reported through `writeFailure()` and the window's event at once and again when everything
// held landed. A row damaged on disk throws the damage read error; its write is refused for good
// (the rest of its batch lands, `refusedKeys()` and the event name it) and its removal sets it
// aside. The settings key is written at once (set_now): held or refused, its setItem throws the
// named errors the host throws. Reads and `keys` may be made to throw (a lock). A crash loses
// what is held; a restart reads the disk.
import {
  type HostStorage,
  type RefusedKey,
  hostStorageWriteEvent,
  storageDamagedErrorName,
} from '../store/hostStorage'
import { storageKeys } from '../store/keys'

type Batch = Map<string, string | null>

/** A read error as the host throws it for a value damaged on disk. */
export function storageDamagedError(): Error {
  const error = new Error('storage read failed: the stored value is damaged')
  error.name = storageDamagedErrorName
  return error
}

/** A read error as the host throws it for a lock held elsewhere: it may pass. */
export const storageBusyError = () => new Error('storage read failed: database is locked')

/** The failure text of a write the database refuses for damage. */
export const damagedWriteFailure = 'storage write failed: database disk image is malformed'

// The host's errors of the settings key's immediate write.
const namedError = (name: string, message: string) => {
  const error = new Error(message)
  error.name = name
  return error
}

/** How long the double waits before it tries held writes again on its own (ms). */
export const doubleRetryMs = 1_000

export interface HostStorageDouble {
  host: Required<HostStorage>
  /** What is on disk. */
  disk: Map<string, string>
  /** Ends the page's task: its batch goes after the held ones, and all are tried. */
  endTask: () => void
  /** Makes every commit fail with `failure` (null: commits land again, at the next try). */
  failWrites: (failure: string | null) => void
  /** Makes the settings key's immediate write time out (it is held) while `slow`. */
  slowWrites: (slow: boolean) => void
  /** The host ends without a flush: what is held is lost. */
  crash: () => void
  /** Makes reads of `key` throw `error` (null: read again). */
  failReads: (key: string, error: Error | null) => void
  /** Makes every read and `keys()` throw `error` while it is set (a lock at start; null: gone). */
  failAllReads: (error: Error | null) => void
  /** Makes `keys()` alone throw `error` (null: lists again). */
  failKeys: (error: Error | null) => void
  /** Damages the row of `key` on disk: it reads as damage, its write is refused for good. */
  damage: (key: string) => void
  /** Rows removed while damaged: the host sets them aside. */
  setAside: Map<string, string | undefined>
  /** Every `writeFailure` the page was told of, in order. */
  reported: (string | null)[]
}

/** A fresh host storage over `disk` (a profile as stored). */
export function hostStorageDouble(initial: Record<string, string> | Map<string, string> = {}) {
  const disk = new Map(initial instanceof Map ? initial : Object.entries(initial))
  const held: Batch[] = []
  let batch: Batch = new Map()
  let failing: string | null = null
  let slow = false
  let failure: string | null = null
  const readErrors = new Map<string, Error>()
  let allReads: Error | null = null
  let keysError: Error | null = null
  const damaged = new Set<string>()
  const setAside = new Map<string, string | undefined>()
  const refused: RefusedKey[] = []
  const reported: (string | null)[] = []
  let retryTimer: ReturnType<typeof setTimeout> | undefined

  const dispatch = () =>
    globalThis.window?.dispatchEvent(
      new CustomEvent(hostStorageWriteEvent, {
        detail: { failure, refused: refused.map((r) => ({ ...r })) },
      }),
    )
  const tell = (next: string | null, refusedNow: boolean) => {
    if (next === failure && !refusedNow) return
    if (next !== failure) reported.push(next)
    failure = next
    dispatch()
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
  const refuse = (key: string) => {
    if (refused.some((r) => r.key === key)) return false
    refused.push({ key, failure: damagedWriteFailure })
    return true
  }
  // Lands every held change but the damaged rows' writes; gives whether a key was refused now.
  const land = () => {
    let refusedNow = false
    for (const changes of held.splice(0))
      for (const [key, value] of changes) {
        if (value === null) {
          if (damaged.delete(key)) setAside.set(key, disk.get(key))
          disk.delete(key)
        } else if (damaged.has(key)) refusedNow = refuse(key) || refusedNow
        else disk.set(key, value)
      }
    return refusedNow
  }
  const tryHeld = () => {
    clearTimeout(retryTimer)
    retryTimer = undefined
    if (held.length === 0) return
    if (failing !== null) {
      retryTimer = setTimeout(tryHeld, doubleRetryMs)
      return tell(failing, false)
    }
    tell(null, land())
  }
  const read = <T>(key: string | null, readIt: () => T): T => {
    if (allReads) throw allReads
    const error = key === null ? keysError : readErrors.get(key)
    if (error) throw error
    return readIt()
  }

  // The settings key is written at once, ahead of the task's end, as the host's set_now does.
  const setNow = (key: string, value: string) => {
    if (damaged.has(key)) {
      refuse(key)
      dispatch()
      throw namedError('StorageWriteRefusedError', damagedWriteFailure)
    }
    if (failing !== null || slow) {
      batch.set(key, value)
      held.push(batch)
      batch = new Map()
      const message = failing ?? 'storage write failed: timed out'
      tell(message, false)
      retryTimer ??= setTimeout(tryHeld, doubleRetryMs)
      throw namedError('StorageWriteHeldError', message)
    }
    // What is queued before it lands first: the order of changes holds.
    held.push(batch)
    batch = new Map([[key, value]])
    held.push(batch)
    batch = new Map()
    tryHeld()
  }

  const host: Required<HostStorage> = {
    getItem: (key) =>
      read(key, () => {
        const value = lookup(key)
        if (value !== undefined) return value
        if (damaged.has(key) && disk.has(key)) throw storageDamagedError()
        return disk.get(key) ?? null
      }),
    setItem: (key, value) =>
      key === storageKeys.modelSettings ? setNow(key, String(value)) : queue(key, String(value)),
    setItemPieces: (key, pieces) => queue(key, pieces.join('')),
    removeItem: (key) => queue(key, null),
    keys: (prefix) =>
      read(null, () => {
        const all = new Map<string, boolean>()
        for (const key of disk.keys()) all.set(key, true)
        for (const changes of pending())
          for (const [key, value] of changes) all.set(key, value !== null)
        return [...all]
          .filter(([key, present]) => present && key.startsWith(prefix))
          .map(([key]) => key)
          .sort()
      }),
    writeFailure: () => failure,
    refusedKeys: () => refused.map((r) => ({ ...r })),
  }

  const endTask = () => {
    if (batch.size > 0) held.push(batch)
    batch = new Map()
    tryHeld()
  }

  const double: HostStorageDouble = {
    host,
    disk,
    endTask,
    failWrites: (next) => void (failing = next),
    slowWrites: (next) => void (slow = next),
    crash: () => {
      held.length = 0
      batch = new Map()
      clearTimeout(retryTimer)
      retryTimer = undefined
    },
    failReads: (key, error) => void (error ? readErrors.set(key, error) : readErrors.delete(key)),
    failAllReads: (error) => void (allReads = error),
    failKeys: (error) => void (keysError = error),
    damage: (key) => void damaged.add(key),
    setAside,
    reported,
  }
  return double
}
