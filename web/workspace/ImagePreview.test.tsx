import { act, cleanup, render } from '@testing-library/react'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { installMemoryStorage } from '../testing/testStorage'

installMemoryStorage()
const { useAppStore } = await import('../store/appStore')
const { useGlobalShortcuts } = await import('../shortcuts/useGlobalShortcuts')
const { ImagePreview } = await import('./ImagePreview')

function Page({ onKey }: { onKey: (key: string) => void }) {
  useGlobalShortcuts()
  return (
    <>
      <button type="button" data-beneath="" onKeyDown={(event) => onKey(event.key)}>
        播放
      </button>
      <ImagePreview />
    </>
  )
}

afterEach(() => {
  cleanup()
  act(() => useAppStore.getState().setPreviewImageUrl(null))
})

const press = (key: string, code = key) =>
  (document.activeElement ?? document.body).dispatchEvent(
    new KeyboardEvent('keydown', { key, code, bubbles: true, cancelable: true }),
  )

describe('ImagePreview', () => {
  it.each([
    ['Space', ' ', 'Space', false],
    ['Enter', 'Enter', 'Enter', false],
    ['Alt+Enter', 'Enter', 'Enter', true],
    ['an arrow', 'ArrowRight', 'ArrowRight', false],
    ['a letter', 'x', 'KeyX', false],
  ])('keeps %s from the focused control beneath while open', (_name, key, code, altKey) => {
    const onKey = vi.fn()
    const { container } = render(<Page onKey={onKey} />)
    const beneath = container.querySelector<HTMLButtonElement>('[data-beneath]')
    beneath?.focus()
    const before = useAppStore.getState()
    act(() => useAppStore.getState().setPreviewImageUrl('data:image/jpeg;base64,AA'))
    // Wherever the focus is: the key is taken before it reaches anything beneath.
    for (const target of [document.activeElement, beneath]) {
      const init = { key, code, altKey, bubbles: true, cancelable: true }
      const event = new KeyboardEvent('keydown', init)
      target?.dispatchEvent(event)
      expect(event.defaultPrevented).toBe(true)
    }
    expect(onKey).not.toHaveBeenCalled()
    expect(useAppStore.getState().togglePlayTrigger).toBe(before.togglePlayTrigger)
    expect(useAppStore.getState().previewImageUrl).not.toBeNull()
  })

  it('closes on Esc, gives the focus back and lets keys through again', () => {
    const onKey = vi.fn()
    const { container } = render(<Page onKey={onKey} />)
    const beneath = container.querySelector<HTMLButtonElement>('[data-beneath]')
    beneath?.focus()
    act(() => useAppStore.getState().setPreviewImageUrl('data:image/jpeg;base64,AA'))
    expect(document.activeElement).toBe(document.querySelector('[data-image-preview]'))
    act(() => void press('Escape'))
    expect(useAppStore.getState().previewImageUrl).toBeNull()
    expect(document.activeElement).toBe(beneath)
    press('x', 'KeyX')
    expect(onKey).toHaveBeenCalledWith('x')
  })
})
