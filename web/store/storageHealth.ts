import { create } from 'zustand'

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
  setWriteFailure: (failure: string | null) => void
  setUnreadableTopics: (topics: UnreadableTopic[]) => void
}

/** The one record of the storage's health; written by web/store, read by the views. */
export const useStorageHealth = create<StorageHealthState>()((set) => ({
  writeFailure: null,
  unreadableTopics: [],
  setWriteFailure: (writeFailure) =>
    set((state) => (state.writeFailure === writeFailure ? state : { writeFailure })),
  setUnreadableTopics: (unreadableTopics) => set({ unreadableTopics }),
}))
