// The UI store and the settings over the host storage double when their record does not read at
// start: nothing is written over it, it is read again on the library's rhythm, and then it holds.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  hostStorageDouble,
  storageBusyError,
  storageDamagedError,
} from '../testing/hostStorageDouble'

const APP_KEY = 'orvanta-app-storage'
const SETTINGS_KEY = 'orvanta-model-settings'

const storedApp = {
  state: { isSidebarOpen: false, isAltEnterBannerDismissed: false, performanceTier: 'power-save' },
  version: 0,
}

async function start(key: string, stored: unknown, error: Error) {
  const double = hostStorageDouble({
    'orvanta-local-storage-copied': '1',
    [key]: JSON.stringify(stored),
  })
  double.failReads(key, error)
  const reads = vi.spyOn(double.host, 'getItem')
  Object.assign(window, { __ORVANTA_STORAGE__: double.host })
  vi.resetModules()
  const { useAppStore } = await import('./appStore')
  const { useModelSettingsStore, createDefaultSettings } = await import('./settings')
  const { useStorageHealth } = await import('./storageHealth')
  const { StoreNotReadError } = await import('./writeOnlyChanges')
  const readsOf = () => reads.mock.calls.filter(([name]) => name === key).length
  return {
    double,
    readsOf,
    useAppStore,
    useModelSettingsStore,
    storedSettings: {
      ...createDefaultSettings(),
      llmApiKey: 'sk-stored',
      llmModel: 'stored-model',
    },
    unread: () => useStorageHealth.getState().unreadStores[key] ?? null,
    StoreNotReadError,
  }
}

type Started = Awaited<ReturnType<typeof start>>

// Each store as the page uses it: what is stored, what is in effect, and one change of the student.
const appCase = {
  name: 'the UI store',
  key: APP_KEY,
  stored: () => storedApp,
  inEffect: (s: Started) => {
    const { isSidebarOpen, isAltEnterBannerDismissed, performanceTier } = s.useAppStore.getState()
    return { isSidebarOpen, isAltEnterBannerDismissed, performanceTier }
  },
  expected: () => storedApp.state,
  change: (s: Started) => s.useAppStore.getState().setAltEnterBannerDismissed(true),
}
const settingsCase = {
  name: 'the settings',
  key: SETTINGS_KEY,
  stored: (s?: Started) => ({ state: { settings: s?.storedSettings }, version: 0 }),
  inEffect: (s: Started) => s.useModelSettingsStore.getState().settings,
  expected: (s: Started) => s.storedSettings,
  change: (s: Started) => s.useModelSettingsStore.getState().updateSettings({ llmModel: 'new' }),
}
const stores = [appCase, settingsCase]

// The settings' stored record needs the build's defaults, known once the module loaded.
async function startWith(
  store: typeof appCase | typeof settingsCase,
  error: Error = storageBusyError(),
) {
  const probe = await start(store.key, {}, error)
  const s = await start(store.key, store.stored(probe), error)
  return { ...s, text: JSON.stringify(store.stored(s)) }
}

beforeEach(() => {
  vi.useFakeTimers()
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})

afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
  document.body.className = ''
})

describe.each(stores)('$name when its record does not read at start', (store) => {
  it('is read again after 1, 2 and 5 s and then every 10 s, and once it reads the record holds', async () => {
    const s = await startWith(store)
    expect(s.unread()).toBe('storage read failed: database is locked')
    expect(s.readsOf()).toBe(1)
    const rhythm: [wait: number, reads: number][] = [
      [999, 1],
      [1, 2],
      [2_000, 3],
      [5_000, 4],
      [10_000, 5],
      [10_000, 6],
    ]
    for (const [wait, reads] of rhythm) {
      vi.advanceTimersByTime(wait)
      expect(s.readsOf()).toBe(reads)
    }
    s.double.endTask()
    expect(s.double.disk.get(store.key)).toBe(s.text)

    s.double.failReads(store.key, null)
    vi.advanceTimersByTime(10_000)
    expect(s.unread()).toBeNull()
    expect(store.inEffect(s)).toEqual(store.expected(s))
    // Read once more, it is not read again.
    vi.advanceTimersByTime(60_000)
    expect(s.readsOf()).toBe(7)
    s.double.endTask()
    expect(s.double.disk.get(store.key)).toBe(s.text)
  })

  it('is not read again for damage, as before', async () => {
    const s = await startWith(store, storageDamagedError())
    expect(s.unread()).toBeNull()
    vi.advanceTimersByTime(60_000)
    expect(s.readsOf()).toBe(1)
  })
})

describe('a change made while the record does not read', () => {
  it('of the UI store stays, is not written, and lands on top of the record once it reads', async () => {
    const s = await startWith(appCase)
    s.useAppStore.getState().setAltEnterBannerDismissed(true)
    s.double.endTask()
    expect(s.double.disk.get(APP_KEY)).toBe(s.text)
    expect(s.useAppStore.getState().isAltEnterBannerDismissed).toBe(true)

    s.double.failReads(APP_KEY, null)
    vi.advanceTimersByTime(1_000)
    const expected = { ...storedApp.state, isAltEnterBannerDismissed: true }
    expect(appCase.inEffect(s)).toEqual(expected)
    expect(document.body.classList.contains('perf-tier-power-save')).toBe(true)
    s.double.endTask()
    expect(JSON.parse(s.double.disk.get(APP_KEY) ?? 'null')).toEqual({
      state: expected,
      version: 0,
    })
  })

  it('of the settings is refused with a clear error, and the stored record holds once it reads', async () => {
    const s = await startWith(settingsCase)
    const defaults = s.useModelSettingsStore.getState().settings
    expect(() => settingsCase.change(s)).toThrow(s.StoreNotReadError)
    expect(() => settingsCase.change(s)).toThrow(/has not been read yet \(.*database is locked\)/)
    expect(() => s.useModelSettingsStore.getState().resetSettings()).toThrow(s.StoreNotReadError)
    expect(s.useModelSettingsStore.getState().settings).toEqual(defaults)
    s.double.endTask()
    expect(s.double.disk.get(SETTINGS_KEY)).toBe(s.text)

    s.double.failReads(SETTINGS_KEY, null)
    vi.advanceTimersByTime(1_000)
    expect(s.useModelSettingsStore.getState().settings).toEqual(s.storedSettings)
    // Read, a change is written again.
    settingsCase.change(s)
    expect(JSON.parse(s.double.disk.get(SETTINGS_KEY) ?? 'null').state.settings).toEqual({
      ...s.storedSettings,
      llmModel: 'new',
    })
  })
})
