import { create } from 'zustand'
import { persist } from 'zustand/middleware'
import { storageKeys } from './keys'
import { createPersistedStorage } from './storage'
import { useTopicStore } from './topicStore'
import { writeOnlyChanges } from './writeOnlyChanges'

/** Tab of the right panel. */
export type RightPanelTab = 'notes' | 'structure' | 'qa'

/** Visual effects level; "power-save" drops blur, gradients and most motion. */
export type PerformanceTier = 'high' | 'power-save'

/**
 * A stamped one-shot request: `t` (ms) tells two equal deltas in a row apart. A consumer acts on
 * a `t` greater than the last it handled.
 */
export interface StampedRequest {
  delta: number
  t: number
}

/** Body class that the stylesheet keys the power-save look on. */
export const powerSaveBodyClass = 'perf-tier-power-save'

/** Shared view state and the one-shot requests between views. */
export interface AppStoreState {
  isSidebarOpen: boolean
  toggleSidebar: () => void
  setSidebarOpen: (open: boolean) => void
  rightPanelTab: RightPanelTab
  setRightPanelTab: (tab: RightPanelTab) => void
  isAltEnterBannerDismissed: boolean
  setAltEnterBannerDismissed: (dismissed: boolean) => void
  /** Seconds: the player's current time. */
  videoCurrentTime: number
  setVideoCurrentTime: (seconds: number) => void
  /**
   * Seconds: a pending absolute seek for the active topic, set back to null once performed and
   * dropped when another topic becomes active.
   */
  seekToTime: number | null
  setSeekToTime: (seconds: number | null) => void
  /** The image shown full screen. */
  previewImageUrl: string | null
  setPreviewImageUrl: (url: string | null) => void
  togglePlayTrigger: number
  triggerTogglePlay: () => void
  /** Relative seek in seconds. */
  seekTrigger: StampedRequest | null
  triggerSeek: (delta: number) => void
  volumeTrigger: StampedRequest | null
  triggerVolume: (delta: number) => void
  takeScreenshotTrigger: number
  triggerTakeScreenshot: () => void
  isShortcutPanelOpen: boolean
  setShortcutPanelOpen: (open: boolean) => void
  isGlobalSearchOpen: boolean
  setGlobalSearchOpen: (open: boolean) => void
  /** Its consumer acts on every change to a value above 0. */
  outlineFocusTrigger: number
  triggerOutlineFocus: () => void
  performanceTier: PerformanceTier
  /** Sets the tier and the body class that goes with it. */
  setPerformanceTier: (tier: PerformanceTier) => void
}

type PersistedAppState = Pick<
  AppStoreState,
  'isSidebarOpen' | 'isAltEnterBannerDismissed' | 'performanceTier'
>

function applyPowerSaveClass(on: boolean) {
  if (typeof document === 'undefined') return
  document.body.classList.toggle(powerSaveBodyClass, on)
}

// Two requests in the same millisecond must still be two requests.
function nextStamp(previous: StampedRequest | null): number {
  const now = Date.now()
  return previous && previous.t >= now ? previous.t + 1 : now
}

/**
 * The UI store (`orvanta-app-storage`, version 0). Only the sidebar, the banner and the tier
 * survive a reload, and only a change to one of them writes the storage. While the record does
 * not read for a cause that may pass it is read again and nothing is written; once it reads, the
 * fields changed meanwhile stay on top of it.
 */
export const useAppStore = create<AppStoreState>()(
  persist(
    (set) => ({
      isSidebarOpen: true,
      toggleSidebar: () => set((state) => ({ isSidebarOpen: !state.isSidebarOpen })),
      setSidebarOpen: (open) => set({ isSidebarOpen: open }),
      rightPanelTab: 'notes',
      setRightPanelTab: (tab) => set({ rightPanelTab: tab }),
      isAltEnterBannerDismissed: false,
      setAltEnterBannerDismissed: (dismissed) => set({ isAltEnterBannerDismissed: dismissed }),
      videoCurrentTime: 0,
      setVideoCurrentTime: (seconds) => set({ videoCurrentTime: seconds }),
      seekToTime: null,
      setSeekToTime: (seconds) => set({ seekToTime: seconds }),
      previewImageUrl: null,
      setPreviewImageUrl: (url) => set({ previewImageUrl: url }),
      togglePlayTrigger: 0,
      triggerTogglePlay: () => set((state) => ({ togglePlayTrigger: state.togglePlayTrigger + 1 })),
      seekTrigger: null,
      triggerSeek: (delta) =>
        set((state) => ({ seekTrigger: { delta, t: nextStamp(state.seekTrigger) } })),
      volumeTrigger: null,
      triggerVolume: (delta) =>
        set((state) => ({ volumeTrigger: { delta, t: nextStamp(state.volumeTrigger) } })),
      takeScreenshotTrigger: 0,
      triggerTakeScreenshot: () =>
        set((state) => ({ takeScreenshotTrigger: state.takeScreenshotTrigger + 1 })),
      isShortcutPanelOpen: false,
      setShortcutPanelOpen: (open) => set({ isShortcutPanelOpen: open }),
      isGlobalSearchOpen: false,
      setGlobalSearchOpen: (open) => set({ isGlobalSearchOpen: open }),
      outlineFocusTrigger: 0,
      triggerOutlineFocus: () =>
        set((state) => ({ outlineFocusTrigger: state.outlineFocusTrigger + 1 })),
      performanceTier: 'high',
      setPerformanceTier: (tier) => {
        set({ performanceTier: tier })
        applyPowerSaveClass(tier === 'power-save')
      },
    }),
    writeOnlyChanges(
      {
        name: storageKeys.appStore,
        version: 0,
        storage: createPersistedStorage<PersistedAppState>(),
        partialize: (state) => ({
          isSidebarOpen: state.isSidebarOpen,
          isAltEnterBannerDismissed: state.isAltEnterBannerDismissed,
          performanceTier: state.performanceTier,
        }),
        // The loaded tier takes effect before the first render; "high" needs nothing.
        onRehydrateStorage: () => (state) => {
          if (state?.performanceTier === 'power-save') applyPowerSaveClass(true)
        },
      },
      // A view change while the record does not read is the student's latest word: it is kept.
      { reread: (): void => void useAppStore.persist.rehydrate(), meanwhile: 'keep' },
    ),
  ),
)

// A seek asked for on one topic (say one without a video, where no player takes it) must not
// move the next topic's video. Requesters that switch topics set their seek after the switch.
useTopicStore.subscribe((state, previous) => {
  if (state.activeTopicId === previous.activeTopicId) return
  if (useAppStore.getState().seekToTime !== null) useAppStore.getState().setSeekToTime(null)
})
