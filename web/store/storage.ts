import {
  createJSONStorage,
  type PersistStorage,
  type StateStorage,
  type StorageValue,
} from 'zustand/middleware'
import { storageKeys } from './keys'
import type { HostStorage } from './hostStorage'
import { createLibraryStorage, type LibraryStorageOptions, readLibraryText } from './libraryStorage'
import { stringifyLibrary } from './libraryText'
import { reportingWrites, tellingHeldWrites, watchHostStorageHealth } from './storageHealth'

export type { HostStorage } from './hostStorage'

const copiedKeys = [storageKeys.topicStore, storageKeys.appStore, storageKeys.modelSettings]
let copyChecked = false

// The library inside the host may be stored as entries and an index instead of one value.
const hostLacks = (host: HostStorage, key: string) =>
  host.getItem(key) === null &&
  (key !== storageKeys.topicStore || host.getItem(storageKeys.topicIndex) === null)

// The first start with the host's storage takes over what the web view's localStorage held;
// the old values stay where they were, except the settings, which hold the credentials: once the
// host keeps them, no second copy stays in the clear in the web view's own database. A read of
// the host's that fails leaves it to be tried again at the library's next load.
function copyFromLocalStorage(host: HostStorage) {
  if (copyChecked) return
  copyChecked = true
  let old: Storage
  try {
    old = globalThis.localStorage
  } catch {
    return
  }
  let copied: boolean
  try {
    copied = host.getItem(storageKeys.localStorageCopied) !== null
  } catch (error) {
    console.warn(
      '[Store] The storage does not read for now; copying from localStorage waits:',
      error,
    )
    copyChecked = false
    return
  }
  if (!copied) {
    try {
      for (const key of copiedKeys) {
        const text = old.getItem(key)
        if (text !== null && hostLacks(host, key)) host.setItem(key, text)
      }
      host.setItem(storageKeys.localStorageCopied, '1')
    } catch (error) {
      // Not marked done, so the next start tries again; the old values are still in place.
      console.warn('[Store] Copying from localStorage failed:', error)
      return
    }
  }
  try {
    const settings = storageKeys.modelSettings
    if (old.getItem(settings) !== null && host.getItem(settings) !== null) old.removeItem(settings)
  } catch (error) {
    console.warn('[Store] Removing the old settings from localStorage failed:', error)
  }
}

// The one place that knows what backs the persisted stores: the host's storage inside the
// host, the web view's localStorage in a plain browser.
function backingStorage(): StateStorage {
  const host = globalThis.window?.__ORVANTA_STORAGE__
  if (host) {
    openHost(host)
    return host
  }
  // Reading the property itself throws where storage is denied; a missing one must fail here too,
  // so that the stores fall back to memory instead of throwing on every write.
  const storage = globalThis.localStorage as Storage | undefined
  if (!storage) throw new Error('localStorage is not available')
  return storage
}

function openHost(host: HostStorage) {
  copyFromLocalStorage(host)
  watchHostStorageHealth(host)
}

/**
 * JSON persistence of one store's {`state`, `version`} record in the backing storage, read and
 * written synchronously. Gives undefined when the backing storage cannot be reached; the store
 * then works in memory only and warns on every change.
 *
 * A write that fails (quota full) throws out of the store action after the in-memory change, and
 * sets `useStorageHealth`'s `writeFailure` until that store's next write goes through. Inside
 * the host only the settings' write throws for a failing storage, as a `StorageWriteHeldError`:
 * the host keeps the record and writes it once it can.
 * `stringify` must give exactly `JSON.stringify` of the record; a store may pass a faster one.
 */
export function createPersistedStorage<S>(
  stringify?: (value: StorageValue<S>) => string,
): PersistStorage<S> | undefined {
  let backing: StateStorage | undefined
  // Inside the host a refused write is held and retried; in a plain browser it is lost.
  const stateStorage = () => {
    const storage = backingStorage()
    const host = globalThis.window?.__ORVANTA_STORAGE__
    return storage === host ? tellingHeldWrites(host) : reportingWrites(storage)
  }
  const json = createJSONStorage<S>(() => (backing = stateStorage()))
  if (!json || !backing || !stringify) return json
  const target = backing
  return { ...json, setItem: (name, value) => target.setItem(name, stringify(value)) }
}

/**
 * The course library's persistence: inside the host one entry per topic and an index, so a
 * change writes the changed topic only (libraryStorage.ts); in a plain browser the one value of
 * localStorage, serialised incrementally. The stored text is the same either way. `options` are
 * the library's own rules for what the host's storage reads late or could not read.
 */
export function createLibraryPersistedStorage<S>(
  options?: LibraryStorageOptions,
): PersistStorage<S> | undefined {
  const host = globalThis.window?.__ORVANTA_STORAGE__
  if (!host) return createPersistedStorage<S>(stringifyLibrary)
  openHost(host)
  return createLibraryStorage<S>(host, { ...options, beforeLoad: () => copyFromLocalStorage(host) })
}

/**
 * Copies the text stored under `key` to `copyKey` unchanged, so that a repaired value can replace
 * it without losing what was there. Gives false when there was nothing to copy or the copy failed.
 */
export function keepStoredCopy(key: string, copyKey: string): boolean {
  try {
    const storage = backingStorage()
    const host = globalThis.window?.__ORVANTA_STORAGE__
    // Inside the host the library's text is put together from its entries.
    const text =
      host && key === storageKeys.topicStore ? readLibraryText(host) : storage.getItem(key)
    if (typeof text !== 'string') return false
    storage.setItem(copyKey, text)
    return true
  } catch (error) {
    console.error(`[Store] Could not keep a copy of ${key}:`, error)
    return false
  }
}
