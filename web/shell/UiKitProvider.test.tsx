import { act, cleanup, render } from '@testing-library/react'
import { useEffect, useState } from 'react'
import { afterEach, describe, expect, it } from 'vitest'
import { installMemoryStorage } from '../testing/testStorage'

installMemoryStorage()
const { useAppStore } = await import('../store/appStore')
const { UiKitProvider } = await import('./UiKitProvider')

afterEach(() => {
  cleanup()
  act(() => useAppStore.getState().setPerformanceTier('high'))
})

describe('UiKitProvider', () => {
  it.each([
    ['high', 'power-save'],
    ['power-save', 'high'],
  ] as const)('keeps every view beneath mounted when the tier goes from %s to %s', (from, to) => {
    act(() => useAppStore.getState().setPerformanceTier(from))
    let mounts = 0
    let bump = () => {}
    // A view with state of its own: the player and the notes editor must survive a tier change.
    function View() {
      const [count, setCount] = useState(0)
      bump = () => setCount((n) => n + 1)
      useEffect(() => {
        mounts += 1
      }, [])
      return <span data-count={count} />
    }
    render(
      <UiKitProvider>
        <View />
      </UiKitProvider>,
    )
    act(() => bump())
    act(() => useAppStore.getState().setPerformanceTier(to))
    act(() => useAppStore.getState().setPerformanceTier(from))
    act(() => useAppStore.getState().setPerformanceTier(to))
    expect(mounts).toBe(1)
    expect(document.querySelector('[data-count]')?.getAttribute('data-count')).toBe('1')
  })
})
