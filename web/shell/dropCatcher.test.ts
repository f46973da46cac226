import { fireEvent } from '@testing-library/react'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { layDropCatcher } from './dropCatcher'

const input = () => document.querySelector('[data-drop-catcher]') as HTMLInputElement | null

afterEach(() => {
  vi.useRealTimers()
  document.body.replaceChildren()
})

describe('layDropCatcher', () => {
  it('covers the window above the overlays and gives the files dropped on it', async () => {
    const catcher = layDropCatcher()
    const shown = input() as HTMLInputElement
    expect([shown.type, shown.multiple, shown.style.position, shown.style.zIndex]).toEqual([
      'file',
      true,
      'fixed',
      '250',
    ])
    const files = [new File(['a'], 'a.mp4'), new File(['b'], 'b.mp4')]
    Object.defineProperty(shown, 'files', { value: files })
    fireEvent.change(shown)
    expect(await catcher.files(1000)).toEqual(files)
    catcher.remove()
    expect(input()).toBeNull()
  })

  it('rejects when no file arrives in time', async () => {
    vi.useFakeTimers()
    const waiting = layDropCatcher().files(5000)
    const settled = expect(waiting).rejects.toThrow('no dropped file arrived')
    await vi.advanceTimersByTimeAsync(5000)
    await settled
  })

  it('never opens a picker: a click takes it away instead', () => {
    layDropCatcher()
    const click = new MouseEvent('click', { bubbles: true, cancelable: true })
    input()?.dispatchEvent(click)
    expect(click.defaultPrevented).toBe(true)
    expect(input()).toBeNull()
  })
})
