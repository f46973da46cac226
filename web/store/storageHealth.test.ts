import { afterEach, describe, expect, it, vi } from 'vitest'
import { installMemoryStorage, quotaError } from '../testing/testStorage'
import type { HostStorage } from './hostStorage'

const SETTINGS = 'orvanta-model-settings'
const COPIED = 'orvanta-local-storage-copied'
const locked = 'storage write failed: database is locked'

/**
 * The host's storage as the page meets it while its disk fails: writes are accepted and held,
 * `writeFailure()` names the last failed attempt, the event says when that changes, and the
 * settings' write throws the failure text (the value still held) until the disk takes it.
 */
function installFailingHost() {
  const data = new Map<string, string>([[COPIED, '1']])
  let failure: string | null = null
  const host: HostStorage = {
    getItem: (key) => data.get(key) ?? null,
    setItem: vi.fn((key: string, value: string) => {
      data.set(key, value)
      if (key === SETTINGS && failure !== null) throw new Error(failure)
    }),
    removeItem: (key) => void data.delete(key),
    writeFailure: () => failure,
  }
  window.__ORVANTA_STORAGE__ = host
  const report = (next: string | null) => {
    failure = next
    window.dispatchEvent(new CustomEvent('orvanta-storage-write', { detail: { failure: next } }))
  }
  return {
    host,
    data,
    report,
    /** Fails from now on without an event yet (the host reports at the end of the task). */
    failQuietly: (next: string) => void (failure = next),
  }
}

// A page load: every store module is evaluated afresh.
async function startPage() {
  vi.resetModules()
  const health = await import('./storageHealth')
  const app = await import('./appStore')
  const settings = await import('./settings')
  return { ...health, ...app, ...settings }
}

afterEach(() => {
  delete window.__ORVANTA_STORAGE__
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

describe('the storage health inside the host', () => {
  it('reads the host state at start and then follows its events', async () => {
    const fake = installFailingHost()
    fake.failQuietly('storage write failed: disk full')
    const { useStorageHealth } = await startPage()
    expect(useStorageHealth.getState().writeFailure).toBe('storage write failed: disk full')

    fake.report(locked)
    expect(useStorageHealth.getState().writeFailure).toBe(locked)
    fake.report(null)
    expect(useStorageHealth.getState().writeFailure).toBeNull()
  })

  it.each([
    ['no detail', undefined],
    ['a detail without a failure', {}],
    ['a failure that is no text', { failure: 7 }],
  ])('asks the host itself for an event with %s', async (_case, detail) => {
    const fake = installFailingHost()
    const { useStorageHealth } = await startPage()
    fake.failQuietly(locked)
    window.dispatchEvent(new CustomEvent('orvanta-storage-write', { detail }))
    expect(useStorageHealth.getState().writeFailure).toBe(locked)
  })

  it('keeps a settings save the host holds, and a later change back is written too', async () => {
    const fake = installFailingHost()
    const { useModelSettingsStore, useStorageHealth, StorageWriteHeldError } = await startPage()
    useModelSettingsStore.getState().updateSettings({ llmModel: 'on-disk-first' })
    const before = useModelSettingsStore.getState().settings
    fake.failQuietly(locked)

    const saved = { ...before, llmModel: 'held-model' }
    expect(() => useModelSettingsStore.getState().replaceSettings(saved)).toThrow(
      StorageWriteHeldError,
    )
    // Reported at once, before the host's event.
    expect(useStorageHealth.getState().writeFailure).toBe(locked)
    // The host holds this record and will write it: memory says the same.
    expect(useModelSettingsStore.getState().settings).toBe(saved)
    expect(fake.data.get(SETTINGS)).toContain('held-model')

    // Changed back while still failing: that record must reach the host, or the held one lands.
    expect(() => useModelSettingsStore.getState().replaceSettings(before)).toThrow(
      StorageWriteHeldError,
    )
    expect(fake.data.get(SETTINGS)).toContain('on-disk-first')

    fake.report(null)
    useModelSettingsStore.getState().updateSettings({ llmModel: 'on-disk' })
    expect(fake.data.get(SETTINGS)).toContain('on-disk')
    expect(useStorageHealth.getState().writeFailure).toBeNull()
  })

  const named = (name: string, text: string) => Object.assign(new Error(text), { name })
  it.each([
    [
      'a time-out on a slow disk (no failed attempt yet)',
      new Error('storage write failed: the disk did not answer in time'),
      null,
    ],
    ['a value the host names held', named('StorageWriteHeldError', locked), locked],
    ["an older host's plain failure while writes fail", new Error(locked), locked],
  ])('keeps the new settings for %s: the host holds them', async (_case, thrown, failure) => {
    const fake = installFailingHost()
    const { useModelSettingsStore, useStorageHealth, StorageWriteHeldError } = await startPage()
    if (failure !== null) fake.failQuietly(failure)
    vi.mocked(fake.host.setItem).mockImplementationOnce((key, value) => {
      fake.data.set(key, value)
      throw thrown
    })
    expect(() => useModelSettingsStore.getState().updateSettings({ llmModel: 'held' })).toThrow(
      StorageWriteHeldError,
    )
    expect(useModelSettingsStore.getState().settings.llmModel).toBe('held')
    // A time-out says nothing lasting: the host has no failure to report.
    expect(useStorageHealth.getState().writeFailure).toBe(failure)
  })

  it('puts the stored settings back for a write the host refuses for good', async () => {
    const fake = installFailingHost()
    const { useModelSettingsStore, StorageWriteHeldError } = await startPage()
    const before = useModelSettingsStore.getState().settings
    const refusal = named(
      'StorageWriteRefusedError',
      'storage write failed: database disk image is malformed',
    )
    vi.mocked(fake.host.setItem).mockImplementationOnce(() => {
      throw refusal
    })
    let thrown: unknown
    try {
      useModelSettingsStore.getState().updateSettings({ llmModel: 'refused' })
    } catch (error) {
      thrown = error
    }
    expect(thrown).toBe(refusal)
    expect(thrown).not.toBeInstanceOf(StorageWriteHeldError)
    expect(useModelSettingsStore.getState().settings).toBe(before)
  })

  it('passes on a settings write that throws while nothing is held (a bad argument)', async () => {
    const fake = installFailingHost()
    const { useModelSettingsStore, StorageWriteHeldError } = await startPage()
    const before = useModelSettingsStore.getState().settings
    vi.mocked(fake.host.setItem).mockImplementationOnce(() => {
      throw new TypeError('storage: bad value')
    })
    let thrown: unknown
    try {
      useModelSettingsStore.getState().updateSettings({ llmModel: 'refused' })
    } catch (error) {
      thrown = error
    }
    expect(thrown).toBeInstanceOf(TypeError)
    expect(thrown).not.toBeInstanceOf(StorageWriteHeldError)
    expect(useModelSettingsStore.getState().settings).toBe(before)
  })
})

describe('the storage health in a plain browser', () => {
  it('shows a refused write until that store writes again, whatever other stores do', async () => {
    const fixture = installMemoryStorage()
    const { useAppStore, useModelSettingsStore, useStorageHealth } = await startPage()
    const health = () => useStorageHealth.getState().writeFailure

    fixture.failWrites(quotaError())
    expect(() => useAppStore.getState().setSidebarOpen(false)).toThrow()
    expect(health()).toBe(quotaError().message)

    fixture.failWrites(null)
    // Another store's write that goes through says nothing about the app store's lost one.
    useModelSettingsStore.getState().updateSettings({ llmModel: 'x' })
    expect(health()).toBe(quotaError().message)

    useAppStore.getState().setSidebarOpen(true)
    expect(health()).toBeNull()
    expect(fixture.read('orvanta-app-storage')).toMatchObject({
      state: { isSidebarOpen: true },
    })
  })

  it('names the first store still refused once the other writes again', async () => {
    const fixture = installMemoryStorage()
    const { useAppStore, useModelSettingsStore, useStorageHealth } = await startPage()
    const refuse = (text: string) =>
      fixture.failWrites(new DOMException(text, 'QuotaExceededError'))

    refuse('app refused')
    expect(() => useAppStore.getState().setSidebarOpen(false)).toThrow()
    refuse('settings refused')
    expect(() => useModelSettingsStore.getState().updateSettings({ llmModel: 'x' })).toThrow()
    expect(useStorageHealth.getState().writeFailure).toBe('settings refused')

    fixture.failWrites(null)
    useModelSettingsStore.getState().updateSettings({ llmModel: 'y' })
    expect(useStorageHealth.getState().writeFailure).toBe('app refused')
  })
})
