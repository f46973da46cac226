import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { installMemoryStorage, quotaError } from '../testing/testStorage'

const KEY = 'orvanta-app-storage'
const NOW = 1_760_000_000_000

async function loadAppStore(stored?: unknown) {
  const fixture = installMemoryStorage(
    stored === undefined
      ? {}
      : { [KEY]: typeof stored === 'string' ? stored : JSON.stringify(stored) },
  )
  vi.resetModules()
  const { useAppStore } = await import('./appStore')
  return { store: useAppStore, fixture }
}

const powerSave = () => document.body.classList.contains('perf-tier-power-save')

beforeEach(() => {
  vi.useFakeTimers()
  vi.setSystemTime(NOW)
  document.body.className = ''
})

afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

describe('useAppStore loading', () => {
  it('starts with the sidebar open, no banner dismissal, tier high, and writes nothing', async () => {
    const { store, fixture } = await loadAppStore()
    expect(store.getState()).toMatchObject({
      isSidebarOpen: true,
      isAltEnterBannerDismissed: false,
      performanceTier: 'high',
      rightPanelTab: 'notes',
      seekTrigger: null,
      togglePlayTrigger: 0,
    })
    expect(powerSave()).toBe(false)
    expect(fixture.storage.setItem).not.toHaveBeenCalled()
  })

  it('puts the power-save class on the body while loading', async () => {
    const { store } = await loadAppStore({
      state: {
        isSidebarOpen: false,
        isAltEnterBannerDismissed: true,
        performanceTier: 'power-save',
      },
      version: 0,
    })
    expect(powerSave()).toBe(true)
    expect(store.getState()).toMatchObject({
      isSidebarOpen: false,
      isAltEnterBannerDismissed: true,
    })
  })

  it.each([
    [
      'another version',
      { state: { isSidebarOpen: false, performanceTier: 'power-save' }, version: 1 },
      1,
    ],
    ['unparsable text', 'power-save', 0],
  ])('starts fresh for %s', async (_case, stored, errors) => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const { store, fixture } = await loadAppStore(stored)
    expect(store.getState()).toMatchObject({ isSidebarOpen: true, performanceTier: 'high' })
    expect(powerSave()).toBe(false)
    expect(error).toHaveBeenCalledTimes(errors)
    expect(fixture.storage.setItem).not.toHaveBeenCalled()
  })
})

describe('useAppStore actions', () => {
  it('rewrites only the three persisted keys, in order, on any change', async () => {
    const { store, fixture } = await loadAppStore()
    store.getState().setRightPanelTab('qa')
    expect(fixture.data.get(KEY)).toBe(
      '{"state":{"isSidebarOpen":true,"isAltEnterBannerDismissed":false,"performanceTier":"high"},"version":0}',
    )
    store.getState().toggleSidebar()
    store.getState().setAltEnterBannerDismissed(true)
    expect(fixture.read(KEY)).toEqual({
      state: { isSidebarOpen: false, isAltEnterBannerDismissed: true, performanceTier: 'high' },
      version: 0,
    })
  })

  it('writes nothing for changes that leave the three stored keys as they are', async () => {
    // Stored by an older page, without the keys added since: their defaults change nothing.
    const stored = JSON.stringify({ state: { isSidebarOpen: true }, version: 0 })
    const { store, fixture } = await loadAppStore(stored)
    const state = store.getState()
    state.setVideoCurrentTime(12.5)
    state.setSeekToTime(30)
    state.triggerSeek(5)
    state.triggerTogglePlay()
    state.setRightPanelTab('qa')
    state.setPreviewImageUrl('data:image/png;base64,AA==')
    state.setSidebarOpen(true)
    state.setPerformanceTier('high')
    expect(fixture.storage.setItem).not.toHaveBeenCalled()
    expect(fixture.data.get(KEY)).toBe(stored)

    state.toggleSidebar()
    expect(fixture.storage.setItem).toHaveBeenCalledTimes(1)
    state.setVideoCurrentTime(13)
    expect(fixture.storage.setItem).toHaveBeenCalledTimes(1)
  })

  it('writes a change again after a write of it failed', async () => {
    const { store, fixture } = await loadAppStore()
    store.getState().setAltEnterBannerDismissed(true)
    fixture.failWrites(quotaError())
    expect(() => store.getState().toggleSidebar()).toThrow()
    fixture.failWrites(null)
    store.getState().setSidebarOpen(false)
    expect(fixture.read(KEY)).toMatchObject({ state: { isSidebarOpen: false } })
  })

  it('sets and clears the body class with the tier and stores it', async () => {
    const { store, fixture } = await loadAppStore()
    store.getState().setPerformanceTier('power-save')
    expect(powerSave()).toBe(true)
    store.getState().setPerformanceTier('high')
    expect(powerSave()).toBe(false)
    expect(fixture.read(KEY)).toMatchObject({ state: { performanceTier: 'high' } })
  })

  it.each([
    ['triggerTogglePlay', 'togglePlayTrigger'],
    ['triggerTakeScreenshot', 'takeScreenshotTrigger'],
    ['triggerOutlineFocus', 'outlineFocusTrigger'],
  ] as const)('counts each %s request', async (action, counter) => {
    const { store } = await loadAppStore()
    store.getState()[action]()
    store.getState()[action]()
    expect(store.getState()[counter]).toBe(2)
  })

  it.each([
    ['triggerSeek', 'seekTrigger', -5],
    ['triggerVolume', 'volumeTrigger', 0.1],
  ] as const)(
    'stamps two equal %s requests apart, also within one millisecond',
    async (action, key, delta) => {
      const { store } = await loadAppStore()
      store.getState()[action](delta)
      const first = store.getState()[key]
      vi.setSystemTime(NOW + 20)
      store.getState()[action](delta)
      const second = store.getState()[key]
      store.getState()[action](delta)
      const third = store.getState()[key]

      expect(first).toEqual({ delta, t: NOW })
      expect(second).toEqual({ delta, t: NOW + 20 })
      expect(third?.t).toBeGreaterThan(NOW + 20)
    },
  )

  it('holds pending seeks, overlays and the player time until reset', async () => {
    const { store } = await loadAppStore()
    store.getState().setSeekToTime(83.5)
    store.getState().setVideoCurrentTime(12.25)
    store.getState().setPreviewImageUrl('data:image/jpeg;base64,AA')
    store.getState().setGlobalSearchOpen(true)
    store.getState().setShortcutPanelOpen(true)
    expect(store.getState()).toMatchObject({
      seekToTime: 83.5,
      videoCurrentTime: 12.25,
      previewImageUrl: 'data:image/jpeg;base64,AA',
      isGlobalSearchOpen: true,
      isShortcutPanelOpen: true,
    })
    store.getState().setSeekToTime(null)
    expect(store.getState().seekToTime).toBeNull()
  })

  it.each<[string, number | null, ('seek' | 'switch' | 'write')[]]>([
    ['a seek, then another topic opened', null, ['seek', 'switch']],
    ['another topic opened, then its seek', 42, ['switch', 'seek']],
    ['a seek, then a write of a topic', 42, ['seek', 'write']],
  ])('after %s the pending seek is %s', async (_, expected, steps) => {
    const { store } = await loadAppStore()
    const { useTopicStore } = await import('./topicStore')
    useTopicStore.getState().addTopic({ id: 'a', title: 'A' })
    useTopicStore.getState().addTopic({ id: 'b', title: 'B' })
    const act = {
      seek: () => store.getState().setSeekToTime(42),
      switch: () => useTopicStore.getState().setActiveTopic('a'),
      write: () => useTopicStore.getState().updateTopic('b', { lastPlaybackTime: 7 }),
    }
    for (const step of steps) act[step]()
    expect(store.getState().seekToTime).toBe(expected)
  })
})
