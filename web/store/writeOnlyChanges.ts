import type { PersistOptions } from 'zustand/middleware'
import { StorageWriteHeldError } from './storageHealth'

/**
 * A store's persist options that write only when the stored record changed: each record is
 * compared, as JSON text, with the one last written, and a record that was loaded counts as
 * written in the form the store gives it (its defaults filled in). State that is not persisted
 * (the player's position, one-shot requests) then changes without touching the storage. An empty
 * storage gets its record on the first change; a write that throws is not remembered, so the next
 * change tries again, unless the storage holds it (`StorageWriteHeldError`).
 */
export function writeOnlyChanges<S, P>(options: PersistOptions<S, P>): PersistOptions<S, P> {
  const { storage, onRehydrateStorage } = options
  if (!storage) return options
  const partialize = options.partialize ?? ((state: S) => state as unknown as P)
  let lastText: string | undefined
  let loaded = false
  return {
    ...options,
    storage: {
      getItem: (name) => {
        const value = storage.getItem(name)
        loaded = value !== null
        return value
      },
      setItem: (name, value) => {
        const text = JSON.stringify(value)
        if (text === lastText) return
        let written
        try {
          written = storage.setItem(name, value)
        } catch (error) {
          // A held record will be written: the next change is measured against it.
          if (error instanceof StorageWriteHeldError) lastText = text
          throw error
        }
        lastText = text
        return written
      },
      removeItem: (name) => {
        lastText = undefined
        return storage.removeItem(name)
      },
    },
    onRehydrateStorage: (initial) => {
      const after = onRehydrateStorage?.(initial)
      return (state, error) => {
        if (loaded && state && error === undefined) {
          lastText = JSON.stringify({ state: partialize(state), version: options.version ?? 0 })
        }
        after?.(state, error)
      }
    },
  }
}
