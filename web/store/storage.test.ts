import { afterEach, describe, expect, it, vi } from 'vitest'
import type { HostStorage } from './storage'
import { installMemoryStorage } from '../testing/testStorage'

const TOPICS = 'orvanta-topic-storage'
const APP = 'orvanta-app-storage'
const SETTINGS = 'orvanta-model-settings'
const COPIED = 'orvanta-local-storage-copied'

const library = JSON.stringify({
  state: {
    topics: [{ id: 't1', title: '旧的一讲', createdAt: 1, updatedAt: 1 }],
    activeTopicId: 't1',
  },
  version: 6,
})

function installHostStorage(initial: Record<string, string> = {}) {
  const data = new Map(Object.entries(initial))
  const storage: HostStorage = {
    getItem: vi.fn((key: string) => data.get(key) ?? null),
    setItem: vi.fn((key: string, value: string) => void data.set(key, value)),
    removeItem: vi.fn((key: string) => void data.delete(key)),
  }
  window.__ORVANTA_STORAGE__ = storage
  return { storage, data }
}

// A page load: every store module is evaluated afresh.
async function startPage() {
  vi.resetModules()
  const { useTopicStore } = await import('./topicStore')
  await import('./appStore')
  await import('./settings')
  return useTopicStore
}

afterEach(() => {
  delete window.__ORVANTA_STORAGE__
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

describe('storage adapter inside the host', () => {
  it('reads and writes the host storage and leaves localStorage alone', async () => {
    const old = installMemoryStorage()
    const host = installHostStorage({ [TOPICS]: library, [COPIED]: '1' })
    const topics = await startPage()
    expect(topics.getState().topics.map((t) => t.title)).toEqual(['旧的一讲'])
    topics.getState().setActiveTopic(null)
    expect(JSON.parse(host.data.get(TOPICS) ?? '')).toMatchObject({
      state: { activeTopicId: null },
      version: 6,
    })
    expect(old.storage.setItem).not.toHaveBeenCalled()
  })

  it('copies the keys localStorage holds and the host lacks, once, leaving the old values but the settings', async () => {
    const oldSettings = JSON.stringify({ state: { settings: { llmModel: 'x' } }, version: 0 })
    const newerApp = JSON.stringify({ state: { sidebarCollapsed: true }, version: 0 })
    const old = installMemoryStorage({
      [TOPICS]: library,
      [SETTINGS]: oldSettings,
      [APP]: '{"state":{},"version":0}',
      unrelated: 'x',
    })
    const host = installHostStorage({ [APP]: newerApp })
    const topics = await startPage()
    expect(topics.getState().topics.map((t) => t.id)).toEqual(['t1'])
    expect(host.data.get(TOPICS)).toBe(library)
    expect(host.data.get(SETTINGS)).toBe(oldSettings)
    expect(host.data.get(APP)).toBe(newerApp)
    expect(host.data.has('unrelated')).toBe(false)
    expect(host.data.get(COPIED)).toBe('1')
    // The settings hold the credentials: the host's copy is the only one left.
    expect([...old.data.keys()].sort()).toEqual([APP, TOPICS, 'unrelated'])
    expect(old.data.get(TOPICS)).toBe(library)

    // A library removed later must not come back from the old copy on the next start.
    host.data.delete(TOPICS)
    const next = await startPage()
    expect(next.getState().topics).toEqual([])
    expect(host.data.has(TOPICS)).toBe(false)
  })

  it.each([
    ['a profile copied earlier', { [COPIED]: '1' }, false],
    ['a host already holding newer settings', { [SETTINGS]: '{"state":{},"version":0}' }, false],
    ['a host without settings, whose copy fails', {}, true],
  ])(
    'removes the old settings from localStorage once the host holds them: %s',
    async (_case, held, failing) => {
      const oldSettings = JSON.stringify({
        state: { settings: { llmApiKey: 'sk-old' } },
        version: 0,
      })
      const old = installMemoryStorage({ [SETTINGS]: oldSettings })
      const host = installHostStorage({ [SETTINGS]: oldSettings, ...held })
      if (failing) {
        host.data.delete(SETTINGS)
        vi.mocked(host.storage.setItem).mockImplementation(() => {
          throw new Error('storage write failed: No space left on device')
        })
        vi.spyOn(console, 'warn').mockImplementation(() => undefined)
      }
      await startPage()
      expect(old.data.get(SETTINGS)).toBe(failing ? oldSettings : undefined)
      expect(host.data.has(SETTINGS)).toBe(!failing)
    },
  )

  it('tries the copy again on the next start when it failed', async () => {
    installMemoryStorage({ [TOPICS]: library })
    const host = installHostStorage()
    vi.mocked(host.storage.setItem).mockImplementationOnce(() => {
      throw new Error('storage write failed: No space left on device')
    })
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined)
    await startPage()
    expect(warn).toHaveBeenCalledWith(
      '[Store] Copying from localStorage failed:',
      expect.any(Error),
    )
    expect(host.data.has(COPIED)).toBe(false)
    const topics = await startPage()
    expect(topics.getState().topics.map((t) => t.id)).toEqual(['t1'])
    expect(host.data.get(COPIED)).toBe('1')
  })
})
