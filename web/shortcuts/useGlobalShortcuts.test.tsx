import { act, cleanup, render, renderHook } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { installMemoryStorage } from '../testing/testStorage'

installMemoryStorage()
const { useAppStore } = await import('../store/appStore')
const { useGlobalShortcuts } = await import('./useGlobalShortcuts')
const { ShortcutHelpPanel } = await import('./ShortcutHelpPanel')

type Focus = 'body' | 'input' | 'editable' | 'editor'
type Overlay = 'preview' | 'help' | 'search'

// The places a key can come from: the page itself, a field, an editable element, and a
// non-editable element inside the notes editor (a chip's button).
function focusOn(focus: Focus): HTMLElement {
  document.body.innerHTML = `
    <input data-focus="input" />
    <div data-focus="editable" contenteditable="true" tabindex="0">text</div>
    <div class="ProseMirror" contenteditable="true">
      <p>note <span contenteditable="false"><button data-focus="editor">00:05</button></span></p>
    </div>`
  if (focus === 'body') {
    ;(document.activeElement as HTMLElement | null)?.blur()
    return document.body
  }
  const element = document.querySelector<HTMLElement>(`[data-focus="${focus}"]`)!
  element.focus()
  expect(document.activeElement).toBe(element)
  return element
}

function openOverlays(overlays: Overlay[]) {
  act(() =>
    useAppStore.setState({
      previewImageUrl: overlays.includes('preview') ? 'data:image/png;base64,AA' : null,
      isShortcutPanelOpen: overlays.includes('help'),
      isGlobalSearchOpen: overlays.includes('search'),
    }),
  )
}

// Presses a key on the focused element; tells what the view under it saw.
function press(init: KeyboardEventInit, target: HTMLElement = document.body) {
  const event = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init })
  let reachedView = false
  const view = () => (reachedView = true)
  target.addEventListener('keydown', view)
  act(() => void target.dispatchEvent(event))
  target.removeEventListener('keydown', view)
  return { cancelled: event.defaultPrevented, stopped: !reachedView }
}

function actionsTaken(before: ReturnType<typeof useAppStore.getState>) {
  const after = useAppStore.getState()
  const taken: string[] = []
  if (after.togglePlayTrigger !== before.togglePlayTrigger) taken.push('togglePlay')
  if (after.seekTrigger !== before.seekTrigger) taken.push(`seek ${after.seekTrigger?.delta}`)
  if (after.volumeTrigger !== before.volumeTrigger)
    taken.push(`volume ${after.volumeTrigger?.delta}`)
  if (after.takeScreenshotTrigger !== before.takeScreenshotTrigger) taken.push('screenshot')
  if (after.previewImageUrl !== before.previewImageUrl) taken.push('closePreview')
  if (after.isShortcutPanelOpen !== before.isShortcutPanelOpen)
    taken.push(after.isShortcutPanelOpen ? 'openHelp' : 'closeHelp')
  if (after.isGlobalSearchOpen !== before.isGlobalSearchOpen)
    taken.push(after.isGlobalSearchOpen ? 'openSearch' : 'closeSearch')
  return taken
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['performance', 'Date'] })
  useAppStore.setState({
    previewImageUrl: null,
    isShortcutPanelOpen: false,
    isGlobalSearchOpen: false,
    togglePlayTrigger: 0,
    seekTrigger: null,
    volumeTrigger: null,
    takeScreenshotTrigger: 0,
  })
})
afterEach(() => {
  cleanup()
  document.body.innerHTML = ''
  vi.useRealTimers()
  vi.restoreAllMocks()
})

const untouched = { actions: [], cancelled: false, stopped: false }
const stopped = (...actions: string[]) => ({ actions, cancelled: true, stopped: true })
const space = { key: ' ', code: 'Space' }
const left = { key: 'ArrowLeft', code: 'ArrowLeft' }

describe('useGlobalShortcuts', () => {
  it.each<[string, KeyboardEventInit, Focus, Overlay[], object]>([
    [
      'Esc with a preview over the help',
      { key: 'Escape' },
      'body',
      ['preview', 'help'],
      stopped('closePreview'),
    ],
    ['Esc with the help open', { key: 'Escape' }, 'input', ['help'], stopped('closeHelp')],
    ['Esc with the search open', { key: 'Escape' }, 'input', ['search'], stopped('closeSearch')],
    ['Esc with nothing open', { key: 'Escape' }, 'body', [], untouched],
    ['Space with the search open', space, 'body', ['search'], untouched],
    ['Ctrl+K with the search open', { key: 'k', ctrlKey: true }, 'input', ['search'], untouched],
    ['arrows with a preview open', left, 'body', ['preview'], untouched],
    [
      'Ctrl+K',
      { key: 'k', ctrlKey: true },
      'body',
      [],
      { actions: ['openSearch'], cancelled: true, stopped: false },
    ],
    [
      'Cmd+Shift+K in a field',
      { key: 'K', metaKey: true, shiftKey: true },
      'input',
      [],
      { actions: ['openSearch'], cancelled: true, stopped: false },
    ],
    ['Alt+S in the notes editor', { key: 's', altKey: true }, 'editor', [], stopped('screenshot')],
    ['Ctrl+Alt+S', { key: 'S', altKey: true, ctrlKey: true }, 'body', [], stopped('screenshot')],
    [
      'Alt+Enter in the notes editor',
      { key: 'Enter', code: 'Enter', altKey: true },
      'editor',
      [],
      stopped('togglePlay'),
    ],
    [
      'Alt+keypad Enter by position',
      { key: 'Unidentified', code: 'NumpadEnter', altKey: true },
      'input',
      [],
      stopped('togglePlay'),
    ],
    ['Ctrl+Alt+Enter', { key: 'Enter', altKey: true, ctrlKey: true }, 'body', [], untouched],
    ['Cmd+Alt+Enter', { key: 'Enter', altKey: true, metaKey: true }, 'body', [], untouched],
    ['Shift+? outside a field', { key: '?', shiftKey: true }, 'body', [], stopped('openHelp')],
    ['Shift+? in a field', { key: '?', shiftKey: true }, 'input', [], untouched],
    ['Space by position', { key: 'x', code: 'Space' }, 'body', [], stopped('togglePlay')],
    ['Space by its character', { key: ' ', code: '' }, 'body', [], stopped('togglePlay')],
    ['Space by its old name', { key: 'Spacebar' }, 'body', [], stopped('togglePlay')],
    ['Ctrl+Space', { ...space, ctrlKey: true }, 'body', [], stopped('togglePlay')],
    ['Space in the notes editor', space, 'editor', [], untouched],
    ['Space in an editable element', space, 'editable', [], untouched],
    ['Left', left, 'body', [], stopped('seek -5')],
    ['Alt+Left', { ...left, altKey: true }, 'body', [], stopped('seek -5')],
    ['Right', { key: 'ArrowRight' }, 'body', [], stopped('seek 5')],
    ['Up', { key: 'ArrowUp' }, 'body', [], stopped('volume 0.1')],
    ['Down', { key: 'ArrowDown' }, 'body', [], stopped('volume -0.1')],
    ['Left in the notes editor', left, 'editor', [], untouched],
    ['Ctrl+Left in the notes editor', { ...left, ctrlKey: true }, 'editor', [], stopped('seek -5')],
    [
      'Ctrl+Down in a field',
      { key: 'ArrowDown', ctrlKey: true },
      'input',
      [],
      stopped('volume -0.1'),
    ],
    ['a letter', { key: 'a' }, 'body', [], untouched],
  ])('%s', (_case, init, focus, overlays, expected) => {
    const target = focusOn(focus)
    openOverlays(overlays)
    renderHook(() => useGlobalShortcuts())
    const before = useAppStore.getState()
    const outcome = press(init, target)
    expect({ actions: actionsTaken(before), ...outcome }).toEqual(expected)
  })

  it('acts once on a key that reaches both its listeners', () => {
    const setGlobalSearchOpen = vi.fn()
    useAppStore.setState({ setGlobalSearchOpen })
    renderHook(() => useGlobalShortcuts())
    const seenAtDocument = vi.fn()
    document.addEventListener('keydown', seenAtDocument, true)
    press({ key: 'k', ctrlKey: true }, focusOn('input'))
    document.removeEventListener('keydown', seenAtDocument, true)

    expect(seenAtDocument).toHaveBeenCalledOnce()
    expect(setGlobalSearchOpen).toHaveBeenCalledOnce()
  })

  it('ignores a second play key 50 ms after the first: not cancelled, it reaches the view', () => {
    renderHook(() => useGlobalShortcuts())
    expect(press(space)).toEqual({ cancelled: true, stopped: true })
    vi.advanceTimersByTime(50)
    expect(press({ key: 'Enter', altKey: true })).toEqual({ cancelled: false, stopped: false })
    expect(useAppStore.getState().togglePlayTrigger).toBe(1)
    vi.advanceTimersByTime(30)
    press(space)
    expect(useAppStore.getState().togglePlayTrigger).toBe(2)
  })

  it('forgets the last play key when an overlay opens or closes', () => {
    renderHook(() => useGlobalShortcuts())
    press(space)
    vi.advanceTimersByTime(20)
    openOverlays(['help'])
    openOverlays([])
    vi.advanceTimersByTime(20)
    press(space)
    expect(useAppStore.getState().togglePlayTrigger).toBe(2)
  })

  it('stops listening when unmounted', () => {
    const { unmount } = renderHook(() => useGlobalShortcuts())
    unmount()
    expect(press(space)).toEqual({ cancelled: false, stopped: false })
  })
})

describe('ShortcutHelpPanel', () => {
  it('shows each row with its key caps, 或 between them and a dash for none', () => {
    openOverlays(['help'])
    render(<ShortcutHelpPanel />)
    const cells = (kind: string) =>
      [...document.querySelectorAll(`[data-keys="${kind}"]`)].map((cell) => {
        const inner = cell.firstElementChild!
        const parts = inner.children.length > 0 ? [...inner.children] : [inner]
        return parts.map((part) => part.textContent)
      })
    expect(cells('normal')[1]).toEqual(['Space', '或', 'Alt + Enter'])
    expect(cells('note')[2]).toEqual(['Ctrl + ←', '或', 'Ctrl + →'])
    expect(cells('note')[5]).toEqual(['-'])
    expect(document.querySelectorAll('[data-keys="note"]')[5]?.querySelector('kbd')).toBeNull()
  })

  it('closes by the veil and its cross, not by a click on its card', () => {
    openOverlays(['help'])
    const { rerender } = render(<ShortcutHelpPanel />)
    act(() => (document.querySelector('[role="dialog"]') as HTMLElement).click())
    expect(useAppStore.getState().isShortcutPanelOpen).toBe(true)
    act(() => (document.querySelector('[data-shortcut-help]') as HTMLElement).click())
    expect(useAppStore.getState().isShortcutPanelOpen).toBe(false)
    openOverlays(['help'])
    rerender(<ShortcutHelpPanel />)
    act(() => (document.querySelector('button[aria-label="关闭"]') as HTMLElement).click())
    expect(document.querySelector('[data-shortcut-help]')).toBeNull()
  })
})
