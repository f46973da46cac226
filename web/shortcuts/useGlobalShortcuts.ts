import { useEffect } from 'react'
import { useAppStore } from '../store/appStore'
import {
  decideShortcut,
  isTextField,
  type OpenOverlays,
  type ShortcutAction,
  toggleGuardMs,
} from './shortcutRules'

function perform(action: ShortcutAction) {
  const ui = useAppStore.getState()
  switch (action.type) {
    case 'closePreview':
      return ui.setPreviewImageUrl(null)
    case 'closeHelp':
      return ui.setShortcutPanelOpen(false)
    case 'closeSearch':
      return ui.setGlobalSearchOpen(false)
    case 'openSearch':
      return ui.setGlobalSearchOpen(true)
    case 'openHelp':
      return ui.setShortcutPanelOpen(true)
    case 'screenshot':
      return ui.triggerTakeScreenshot()
    case 'togglePlay':
      return ui.triggerTogglePlay()
    case 'seek':
      return ui.triggerSeek(action.delta)
    case 'volume':
      return ui.triggerVolume(action.delta)
  }
}

/**
 * The window's keyboard: player keys, the screenshot, the search, the help panel and Esc for the
 * overlays. It listens before any view, at the window and the document, and decides each key once.
 */
export function useGlobalShortcuts() {
  const previewImageUrl = useAppStore((s) => s.previewImageUrl)
  const help = useAppStore((s) => s.isShortcutPanelOpen)
  const search = useAppStore((s) => s.isGlobalSearchOpen)

  useEffect(() => {
    const overlays: OpenOverlays = { preview: previewImageUrl !== null, help, search }
    // Installed anew whenever an overlay opens or closes, which also forgets the last toggle.
    let lastToggle: number | null = null
    // A key that is not stopped at the window reaches the document listener too.
    const seen = new WeakSet<Event>()
    const onKeyDown = (event: KeyboardEvent) => {
      if (seen.has(event)) return
      seen.add(event)
      const decision = decideShortcut(event, overlays, isTextField(document.activeElement))
      if (!decision) return
      if (decision.guarded) {
        const now = performance.now()
        if (lastToggle !== null && now - lastToggle < toggleGuardMs) return
        lastToggle = now
      }
      event.preventDefault()
      if (decision.outcome === 'stop') event.stopPropagation()
      perform(decision.action)
    }
    window.addEventListener('keydown', onKeyDown, true)
    document.addEventListener('keydown', onKeyDown, true)
    return () => {
      window.removeEventListener('keydown', onKeyDown, true)
      document.removeEventListener('keydown', onKeyDown, true)
    }
  }, [previewImageUrl, help, search])
}
