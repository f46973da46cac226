import { createJSONStorage, type PersistStorage, type StateStorage } from 'zustand/middleware'

// The one place that knows what backs the persisted stores. Swapping the backing storage (for
// example for one the host provides) happens here and nowhere else.
function backingStorage(): StateStorage {
  // Reading the property itself throws where storage is denied; a missing one must fail here too,
  // so that the stores fall back to memory instead of throwing on every write.
  const storage = globalThis.localStorage as Storage | undefined
  if (!storage) throw new Error('localStorage is not available')
  return storage
}

/**
 * JSON persistence of one store's {`state`, `version`} record in the backing storage, read and
 * written synchronously. Gives undefined when the backing storage cannot be reached; the store
 * then works in memory only and warns on every change.
 *
 * A write that fails (quota full) throws out of the store action after the in-memory change.
 */
export function createPersistedStorage<S>(): PersistStorage<S> | undefined {
  return createJSONStorage<S>(backingStorage)
}
