import { act, cleanup, fireEvent, render, screen } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { ColorPickerButton } from './ColorPickerButton'

beforeEach(() => {
  vi.useFakeTimers()
  // jsdom lacks it; the popover only measures itself with it.
  vi.stubGlobal(
    'ResizeObserver',
    class {
      observe() {}
      unobserve() {}
      disconnect() {}
    },
  )
})
afterEach(() => {
  cleanup()
  vi.useRealTimers()
  vi.unstubAllGlobals()
})

function openCustom(highlight: boolean) {
  const onColorChange = vi.fn()
  render(
    <ColorPickerButton
      icon="A"
      title="背景高亮"
      defaultColor="#fef08a"
      showStandardColors={!highlight}
      showHighlightColors={highlight}
      showClearButton
      clearButtonText="无填充色"
      onColorChange={onColorChange}
    />,
  )
  fireEvent.click(screen.getByRole('button', { name: '更多颜色' }))
  fireEvent.click(screen.getByText('自定义颜色'))
  const hex = screen.getByRole('textbox', { name: '十六进制颜色' }) as HTMLInputElement
  return { onColorChange, hex }
}

const later = (ms: number) => act(() => void vi.advanceTimersByTime(ms))

describe('ColorPickerButton', () => {
  it('applies a typed colour 100 ms later in lower case and refuses text without "#"', () => {
    const { onColorChange, hex } = openCustom(true)
    fireEvent.change(hex, { target: { value: '12' } })
    expect(hex.value).toBe('#000000')
    fireEvent.change(hex, { target: { value: '#12' } })
    expect(hex.value).toBe('#12')
    later(500)
    expect(onColorChange).not.toHaveBeenCalled()
    fireEvent.change(hex, { target: { value: '#1E90FF' } })
    later(99)
    expect(onColorChange).not.toHaveBeenCalled()
    later(1)
    expect(onColorChange).toHaveBeenCalledExactlyOnceWith('#1e90ff')
  })

  it('applies a colour and opacity changed within 100 ms once, with the later values', () => {
    const { onColorChange, hex } = openCustom(true)
    const slider = screen.getByRole('slider', { name: '不透明度' })
    fireEvent.change(hex, { target: { value: '#1E90FF' } })
    later(50)
    fireEvent.change(slider, { target: { value: '0.3' } })
    later(50)
    fireEvent.change(slider, { target: { value: '0.5' } })
    expect(screen.getByText('50%')).toBeTruthy()
    later(100)
    expect(onColorChange).toHaveBeenCalledExactlyOnceWith('#1e90ff80')
    // The main part now applies that colour again.
    fireEvent.click(screen.getByRole('button', { name: '背景高亮' }))
    expect(onColorChange).toHaveBeenLastCalledWith('#1e90ff80')
  })

  it('clears to no colour, shows the red stroke and then applies no colour', () => {
    const { onColorChange } = openCustom(true)
    fireEvent.click(screen.getByRole('button', { name: '无填充色' }))
    expect(onColorChange).toHaveBeenLastCalledWith('')
    const bar = document.querySelector('[data-current-color]') as HTMLElement
    expect(bar.dataset.currentColor).toBe('')
    expect(bar.style.background).toContain('linear-gradient')
    fireEvent.click(screen.getByRole('button', { name: '背景高亮' }))
    expect(onColorChange).toHaveBeenLastCalledWith('')
  })

  it('has no opacity for text colours', () => {
    openCustom(false)
    expect(screen.queryByRole('slider', { name: '不透明度' })).toBeNull()
  })
})
