// The host's page storage as the page is given it: the contract both the library's storage and
// the storage's health build on, so neither imports the other.

/** A key the host refused for good this run (damage under its row), with the failure text. */
export interface RefusedKey {
  key: string
  failure: string
}

/** The synchronous storage the host gives our top frame, limited only by the disk. */
export interface HostStorage {
  /**
   * The stored text, or null. Throws where the read fails: an Error named
   * `storageDamagedErrorName` for a value damaged on disk, any other for a failure that may pass.
   */
  getItem: (key: string) => string | null
  setItem: (key: string, value: string) => void
  /** `setItem` of `pieces` joined, without the page ever making them one string. */
  setItemPieces?: (key: string, pieces: readonly string[]) => void
  removeItem: (key: string) => void
  /**
   * The stored keys that begin with `prefix` (changes not on disk yet included), sorted. Throws
   * where the read fails, as `getItem` does.
   */
  keys?: (prefix: string) => string[]
  /**
   * The failure text while changes the host accepted are held after a failed write (they are
   * retried); null once everything held is on disk. The window hears
   * `hostStorageWriteEvent` whenever it changes.
   */
  writeFailure?: () => string | null
  /**
   * The keys whose write the database refused for good this run (damage): not held, not retried,
   * the rest of their batch landed. Absent on hosts from before.
   */
  refusedKeys?: () => RefusedKey[]
}

/**
 * Dispatched on the window when `writeFailure()` changes or a key is refused for good; detail
 * `{ failure: string | null, refused: RefusedKey[] }` (hosts from before send `failure` only).
 */
export const hostStorageWriteEvent = 'orvanta-storage-write'

/** The `name` of the Error a host read throws for a value damaged on disk. */
export const storageDamagedErrorName = 'StorageDamagedError'

/** Whether `error` is the host's read error for a value damaged on disk. */
export const isStorageDamage = (error: unknown) =>
  error instanceof Error && error.name === storageDamagedErrorName

declare global {
  interface Window {
    __ORVANTA_STORAGE__?: HostStorage
  }
}
