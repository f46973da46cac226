// Which key does what: the rules are tried in order and the first that matches decides.

/** What the rules read of a key-down event. */
export interface KeyPress {
  key: string
  code: string
  ctrlKey: boolean
  metaKey: boolean
  altKey: boolean
  shiftKey: boolean
}

/** The overlays that change what keys do. */
export interface OpenOverlays {
  preview: boolean
  help: boolean
  search: boolean
}

export type ShortcutAction =
  | { type: 'closePreview' }
  | { type: 'closeHelp' }
  | { type: 'closeSearch' }
  | { type: 'openSearch' }
  | { type: 'openHelp' }
  | { type: 'screenshot' }
  | { type: 'togglePlay' }
  | { type: 'seek'; delta: number }
  | { type: 'volume'; delta: number }

/**
 * "stop": the default is cancelled and no view receives the key. "cancel": only the default is
 * cancelled; the key still travels on to the focused element.
 */
export type KeyOutcome = 'stop' | 'cancel'

export interface ShortcutDecision {
  action: ShortcutAction
  outcome: KeyOutcome
  /** Play and pause keys are ignored entirely when they come too soon after the last one. */
  guarded: boolean
}

/** A second play-or-pause key sooner than this after the last accepted one is ignored. */
export const toggleGuardMs = 80

const editorArea = '.ProseMirror'

/** Whether typing goes into `element`: a field, an editable element or the notes editor. */
export function isTextField(element: Element | null): boolean {
  if (!element) return false
  const tag = element.tagName
  if (tag === 'INPUT' || tag === 'TEXTAREA') return true
  if (element.getAttribute('contenteditable') === 'true') return true
  return element.closest(editorArea) !== null
}

const arrows: Record<string, ShortcutAction> = {
  ArrowLeft: { type: 'seek', delta: -5 },
  ArrowRight: { type: 'seek', delta: 5 },
  ArrowUp: { type: 'volume', delta: 0.1 },
  ArrowDown: { type: 'volume', delta: -0.1 },
}

const stop = (action: ShortcutAction, guarded = false): ShortcutDecision => ({
  action,
  outcome: 'stop',
  guarded,
})

/** The decision for one key press, or null when the key is left alone. */
export function decideShortcut(
  press: KeyPress,
  overlays: OpenOverlays,
  inTextField: boolean,
): ShortcutDecision | null {
  const { key, code, ctrlKey, metaKey, altKey, shiftKey } = press
  if (key === 'Escape' || key === 'Esc') {
    if (overlays.preview) return stop({ type: 'closePreview' })
    if (overlays.help) return stop({ type: 'closeHelp' })
    if (overlays.search) return stop({ type: 'closeSearch' })
  }
  if (overlays.preview || overlays.help || overlays.search) return null
  if ((ctrlKey || metaKey) && (key === 'k' || key === 'K'))
    return { action: { type: 'openSearch' }, outcome: 'cancel', guarded: false }
  if (altKey && (key === 's' || key === 'S')) return stop({ type: 'screenshot' })
  const enter = key === 'Enter' || code === 'Enter' || code === 'NumpadEnter'
  if (altKey && enter && !ctrlKey && !metaKey) return stop({ type: 'togglePlay' }, true)
  if (inTextField) {
    const arrow = arrows[key]
    return arrow && ctrlKey ? stop(arrow) : null
  }
  if (shiftKey && key === '?') return stop({ type: 'openHelp' })
  if (code === 'Space' || key === ' ' || key === 'Spacebar')
    return stop({ type: 'togglePlay' }, true)
  const arrow = arrows[key]
  return arrow ? stop(arrow) : null
}
