import { create } from 'zustand'
import type { StateStorage } from 'zustand/middleware'
import { type HostStorage, hostStorageWriteEvent } from './hostStorage'

/**
 * A stored topic that could not be read: kept out of every write, its stored value left as it
 * is. `title` is known when something beside the entry (its head) still reads.
 */
export interface UnreadableTopic {
  /** The entry's name in the library's index. */
  name: string
  title: string | null
  /** The storage's own words for the failure. */
  message: string
  /** True for damage on disk; false for a failure that may pass (a lock), which is retried. */
  damaged: boolean
}

/** What the page knows of its storage's health, for the notices the student sees. */
export interface StorageHealthState {
  /**
   * The failure text while changes the storage accepted are not on disk yet (a full disk, a
   * write lock held elsewhere); null once everything held is on disk.
   */
  writeFailure: string | null
  /** Stored topics that could not be read at the last load or since. */
  unreadableTopics: UnreadableTopic[]
  /**
   * The failure text while the library itself does not read for a cause that may pass (a lock,
   * a stalled disk): the load is tried again, and nothing is written until it reads; else null.
   */
  loadFailure: string | null
  /**
   * Per store key, the failure text while that store's record does not read for a cause that may
   * pass: it is read again, and the store writes nothing over it until then.
   */
  unreadStores: Readonly<Record<string, string>>
  setWriteFailure: (failure: string | null) => void
  setUnreadStore: (key: string, failure: string | null) => void
  setUnreadableTopics: (topics: UnreadableTopic[]) => void
  setLoadFailure: (failure: string | null) => void
}

/** The one record of the storage's health; written by web/store, read by the views. */
export const useStorageHealth = create<StorageHealthState>()((set) => ({
  writeFailure: null,
  unreadableTopics: [],
  loadFailure: null,
  unreadStores: {},
  setWriteFailure: (writeFailure) =>
    set((state) => (state.writeFailure === writeFailure ? state : { writeFailure })),
  setUnreadStore: (key, failure) =>
    set((state) => {
      if ((state.unreadStores[key] ?? null) === failure) return state
      const others = Object.fromEntries(
        Object.entries(state.unreadStores).filter(([name]) => name !== key),
      )
      return { unreadStores: failure === null ? others : { ...others, [key]: failure } }
    }),
  setUnreadableTopics: (unreadableTopics) => set({ unreadableTopics }),
  setLoadFailure: (loadFailure) =>
    set((state) => (state.loadFailure === loadFailure ? state : { loadFailure })),
}))

const isFailure = (value: unknown): value is string | null =>
  value === null || typeof value === 'string'

let watchedHost: HostStorage | null = null

/**
 * Keeps `writeFailure` equal to the host's: read once now, then from each
 * `hostStorageWriteEvent`. The host holds a refused write and retries it itself, so this only
 * reports; once per host object.
 */
export function watchHostStorageHealth(host: HostStorage): void {
  if (watchedHost === host) return
  watchedHost = host
  const { setWriteFailure } = useStorageHealth.getState()
  const readNow = () => {
    try {
      const failure = host.writeFailure?.() ?? null
      setWriteFailure(isFailure(failure) ? failure : null)
    } catch (error) {
      console.warn('[Store] Reading the storage write state failed:', error)
    }
  }
  readNow()
  globalThis.window.addEventListener(hostStorageWriteEvent, (event) => {
    if (watchedHost !== host) return
    const detail: unknown = (event as CustomEvent<unknown>).detail
    const failure =
      typeof detail === 'object' && detail !== null ? (detail as { failure?: unknown }).failure : 0
    // An event without a readable detail still says the state changed: ask the host.
    if (isFailure(failure)) setWriteFailure(failure)
    else readNow()
  })
}

// In a plain browser a refused write is lost, so each key's last refusal is kept until a write
// of that key goes through (the stores hold their whole state, so that write restores it).
const refusedWrites = new Map<string, string>()

// The latest refusal is the one shown.
function reportRefusedWrites() {
  const latest = [...refusedWrites.values()].at(-1)
  useStorageHealth.getState().setWriteFailure(latest ?? null)
}

// A DOMException need not be an Error of this realm: its message is read all the same.
function failureText(error: unknown): string {
  const message: unknown =
    typeof error === 'object' && error !== null ? (error as { message?: unknown }).message : null
  return typeof message === 'string' && message !== '' ? message : String(error)
}

/**
 * `storage` whose `setItem` records its outcome in `writeFailure`: a throw sets it to the
 * failure's text (and still throws), the next write of that key that goes through clears it.
 */
export function reportingWrites(storage: StateStorage): StateStorage {
  return {
    getItem: (name) => storage.getItem(name),
    removeItem: (name) => {
      storage.removeItem(name)
      if (refusedWrites.delete(name)) reportRefusedWrites()
    },
    setItem: (name, value) => {
      try {
        storage.setItem(name, value)
      } catch (error) {
        refusedWrites.delete(name)
        refusedWrites.set(name, failureText(error))
        reportRefusedWrites()
        throw error
      }
      if (refusedWrites.delete(name)) reportRefusedWrites()
    },
  }
}

/**
 * Thrown by a store's write that the storage refused for now but holds and retries (inside the
 * host): the change stands and will be written, it is only not on disk yet.
 */
export class StorageWriteHeldError extends Error {
  override name = 'StorageWriteHeldError'
}

// The host's settings write throws a held value as "StorageWriteHeldError", and older hosts as a
// plain Error (set_now holds the value whatever ended its wait, a time-out on a slow disk too);
// only "StorageWriteRefusedError" and a bad argument are refusals.
function isHeldThrow(error: unknown): boolean {
  const name: unknown =
    typeof error === 'object' && error !== null ? (error as { name?: unknown }).name : null
  return name === 'StorageWriteHeldError' || name === 'Error'
}

// The host's current write failure, or null when it has none or cannot say.
function hostWriteFailure(host: HostStorage): string | null {
  try {
    const failure = host.writeFailure?.() ?? null
    return typeof failure === 'string' ? failure : null
  } catch {
    return null
  }
}

/**
 * The host's storage with `setItem`'s throws told apart: one the host holds after becomes a
 * `StorageWriteHeldError`, and the host's failure (when it has one) is reported at once.
 */
export function tellingHeldWrites(host: HostStorage): StateStorage {
  return {
    getItem: (name) => host.getItem(name),
    removeItem: (name) => host.removeItem(name),
    setItem: (name, value) => {
      try {
        host.setItem(name, value)
      } catch (error) {
        if (!isHeldThrow(error)) throw error
        const failure = hostWriteFailure(host)
        if (failure !== null) useStorageHealth.getState().setWriteFailure(failure)
        throw new StorageWriteHeldError(failureText(error), { cause: error })
      }
    },
  }
}

/**
 * Why a value just handed to the host is not on disk yet: the failure of the writes the host
 * holds, which the value waits behind. Null when writes reach the disk, and in a plain browser,
 * whose refused writes throw instead.
 */
export function heldWriteFailure(): string | null {
  const host = globalThis.window?.__ORVANTA_STORAGE__
  if (!host) return null
  const failure = hostWriteFailure(host)
  if (failure !== null) useStorageHealth.getState().setWriteFailure(failure)
  return failure
}
