import type { PersistOptions } from 'zustand/middleware'
import { isStorageDamage } from './hostStorage'
import { readRetryDelay } from './libraryStorage'
import { StorageWriteHeldError, useStorageHealth } from './storageHealth'

/** Thrown by a write asked for while the store's record has not been read yet. */
export class StoreNotReadError extends Error {
  override name = 'StoreNotReadError'
}

/**
 * What a store does while its record does not read for a cause that may pass (a lock held
 * elsewhere): `reread` hydrates it again (its `persist.rehydrate`), on the library's rhythm.
 * Meanwhile nothing is written over the record. With `meanwhile: 'refuse'` a change throws a
 * `StoreNotReadError`; with `'keep'` it stands in memory, and once the record reads, the
 * persisted fields changed meanwhile are put on top of it and written.
 */
export interface UnreadRules {
  reread: () => unknown
  meanwhile: 'refuse' | 'keep'
}

const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error))
const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b)

/**
 * A store's persist options that write only when the stored record changed: each record is
 * compared, as JSON text, with the one last written, and a record that was loaded counts as
 * written in the form the store gives it (its defaults filled in). State that is not persisted
 * (the player's position, one-shot requests) then changes without touching the storage. An empty
 * storage gets its record on the first change; a write that throws is not remembered, so the next
 * change tries again, unless the storage holds it (`StorageWriteHeldError`).
 *
 * A read that fails for a cause that may pass follows `unread`; one that fails for damage (or
 * does not parse) leaves the store at its defaults, as before: the host refuses writes over a
 * damaged value.
 */
export function writeOnlyChanges<S, P>(
  options: PersistOptions<S, P>,
  unread?: UnreadRules,
): PersistOptions<S, P> {
  const { storage, onRehydrateStorage } = options
  if (!storage) return options
  const partialize = options.partialize ?? ((state: S) => state as unknown as P)
  const merge = options.merge ?? ((persisted, current) => ({ ...current, ...(persisted as S) }))
  let lastText: string | undefined
  let loaded = false
  // The text of the read that failed for a cause that may pass; null once the record read.
  let unreadFailure: string | null = null
  let retries = 0
  let retryTimer: ReturnType<typeof setTimeout> | undefined
  // The persisted record before the first failed read, to tell what changed meanwhile.
  let before: P | undefined
  let beforeFailure: P | undefined
  // Set by the read that follows failed ones: the fields changed meanwhile, then written.
  let readAfterFailure = false
  let keptOnTop = false

  const failedForNow = (error: unknown) => {
    if (!unread || error instanceof SyntaxError || isStorageDamage(error)) return false
    unreadFailure = messageOf(error)
    beforeFailure ??= before
    useStorageHealth.getState().setUnreadStore(options.name, unreadFailure)
    if (retryTimer === undefined)
      retryTimer = setTimeout(() => {
        retryTimer = undefined
        unread.reread()
      }, readRetryDelay(retries++))
    return true
  }

  return {
    ...options,
    storage: {
      getItem: (name) => {
        let value
        try {
          value = storage.getItem(name)
        } catch (error) {
          if (failedForNow(error))
            console.warn(`[Store] ${name} does not read for now; it is read again:`, error)
          throw error
        }
        readAfterFailure = unreadFailure !== null
        unreadFailure = null
        retries = 0
        useStorageHealth.getState().setUnreadStore(name, null)
        loaded = value !== null
        return value
      },
      setItem: (name, value) => {
        if (unreadFailure !== null) {
          if (unread?.meanwhile === 'keep') return
          throw new StoreNotReadError(
            `storage write refused: ${name} has not been read yet (${unreadFailure})`,
          )
        }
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
    merge: (persisted, current) => {
      const merged = merge(persisted, current)
      keptOnTop = false
      if (!readAfterFailure || unread?.meanwhile !== 'keep' || beforeFailure === undefined)
        return merged
      const now = partialize(current) as Record<string, unknown>
      const then = beforeFailure as Record<string, unknown>
      const changed = Object.keys(now).filter((key) => !same(now[key], then[key]))
      keptOnTop = changed.length > 0
      return { ...merged, ...Object.fromEntries(changed.map((key) => [key, now[key]])) }
    },
    onRehydrateStorage: (initial) => {
      before = partialize(initial)
      const after = onRehydrateStorage?.(initial)
      return (state, error) => {
        if (loaded && state && error === undefined) {
          lastText = JSON.stringify({ state: partialize(state), version: options.version ?? 0 })
        }
        if (state && error === undefined && readAfterFailure) {
          readAfterFailure = false
          beforeFailure = undefined
          if (keptOnTop) {
            // What the student changed while the record did not read is newer than the record.
            const value = { state: partialize(state), version: options.version ?? 0 }
            lastText = undefined
            try {
              void storage.setItem(options.name, value)
              lastText = JSON.stringify(value)
            } catch (failure) {
              if (failure instanceof StorageWriteHeldError) lastText = JSON.stringify(value)
              console.warn(`[Store] Writing ${options.name} after its read failed:`, failure)
            }
          }
        }
        after?.(state, error)
      }
    },
  }
}
