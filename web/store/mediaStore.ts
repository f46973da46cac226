import { openDB, type DBSchema, type IDBPDatabase } from 'idb'
import { storageKeys } from './keys'

type BlobStoreName = typeof storageKeys.videoObjectStore | typeof storageKeys.audioObjectStore

interface MediaDatabase extends DBSchema {
  videos: { key: string; value: Blob }
  audios: { key: string; value: Blob }
}

let database: Promise<IDBPDatabase<MediaDatabase>> | null = null

// Opened on first use. A failed or lost connection is forgotten so that the next call reopens it.
function openMediaDatabase(): Promise<IDBPDatabase<MediaDatabase>> {
  if (database) return database
  const opening = openDB<MediaDatabase>(storageKeys.mediaDatabase, 1, {
    upgrade(db) {
      for (const name of [storageKeys.videoObjectStore, storageKeys.audioObjectStore] as const) {
        if (!db.objectStoreNames.contains(name)) db.createObjectStore(name)
      }
    },
    terminated() {
      if (database === opening) database = null
    },
  })
  database = opening
  opening.catch(() => {
    if (database === opening) database = null
  })
  return opening
}

interface BlobStore {
  save(key: string, blob: Blob): Promise<void>
  get(key: string): Promise<Blob | null>
  remove(key: string): Promise<void>
}

// Blobs go in and come out as blobs (a File keeps its name and type); database errors reject
// unchanged for the caller to handle.
function createBlobStore(storeName: BlobStoreName): BlobStore {
  return {
    async save(key, blob) {
      const db = await openMediaDatabase()
      await db.put(storeName, blob, key)
    },
    async get(key) {
      const db = await openMediaDatabase()
      return (await db.get(storeName, key)) ?? null
    },
    async remove(key) {
      const db = await openMediaDatabase()
      await db.delete(storeName, key)
    },
  }
}

/** The media-store key of a topic's imported file. */
export const videoKey = (topicId: string) => `video:${topicId}`
/** The media-store key of a topic's extracted MP3. */
export const audioKey = (topicId: string) => `audio:${topicId}`

const videoStore = createBlobStore(storageKeys.videoObjectStore)
const audioStore = createBlobStore(storageKeys.audioObjectStore)

/** Stores an imported file under "video:" + topic id, replacing any value there. */
export function saveVideo(key: string, blob: Blob): Promise<void> {
  return videoStore.save(key, blob)
}

/** The imported file under `key`, or null when there is none. */
export function getVideo(key: string): Promise<Blob | null> {
  return videoStore.get(key)
}

/** Removes the imported file under `key`; a missing one is no error. */
export function removeVideo(key: string): Promise<void> {
  return videoStore.remove(key)
}

/** Stores an extracted MP3 under "audio:" + topic id, replacing any value there. */
export function saveAudio(key: string, blob: Blob): Promise<void> {
  return audioStore.save(key, blob)
}

/** The extracted MP3 under `key`, or null when there is none. */
export function getAudio(key: string): Promise<Blob | null> {
  return audioStore.get(key)
}

/** Removes the extracted MP3 under `key`; a missing one is no error. */
export function removeAudio(key: string): Promise<void> {
  return audioStore.remove(key)
}
