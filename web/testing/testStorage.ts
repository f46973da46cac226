// In-memory stand-in for the web view's local storage in unit tests, with spies on every call.
import { vi } from 'vitest'

export interface MemoryStorageFixture {
  storage: Storage & {
    getItem: ReturnType<typeof vi.fn<(key: string) => string | null>>
    setItem: ReturnType<typeof vi.fn<(key: string, value: string) => void>>
  }
  /** The stored texts by key. */
  data: Map<string, string>
  /** Makes every later write throw `error` (null to write again). */
  failWrites: (error: unknown) => void
  /** The parsed text under `key`. */
  read: (key: string) => unknown
}

/** A quota error as the web view throws it. */
export function quotaError(): DOMException {
  return new DOMException('The quota has been exceeded.', 'QuotaExceededError')
}

/** Installs a fresh in-memory storage as the global `localStorage`. */
export function installMemoryStorage(initial: Record<string, string> = {}): MemoryStorageFixture {
  const data = new Map(Object.entries(initial))
  let writeError: unknown = null
  const storage = {
    getItem: vi.fn((key: string) => data.get(key) ?? null),
    setItem: vi.fn((key: string, value: string) => {
      if (writeError !== null) throw writeError
      data.set(key, String(value))
    }),
    removeItem: vi.fn((key: string) => {
      data.delete(key)
    }),
    clear: vi.fn(() => data.clear()),
    key: vi.fn((index: number) => [...data.keys()][index] ?? null),
    get length() {
      return data.size
    },
  }
  vi.stubGlobal('localStorage', storage)
  return {
    storage,
    data,
    failWrites: (error) => {
      writeError = error
    },
    read: (key) => {
      const text = data.get(key)
      return text === undefined ? undefined : JSON.parse(text)
    },
  }
}
