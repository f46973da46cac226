import { act, cleanup, render, renderHook, screen, waitFor } from '@testing-library/react'
import { type ComponentType, Suspense } from 'react'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { lazyView, useFirstPaintDone, useOpenedOnce } from './lazyView'

afterEach(cleanup)

describe('lazyView', () => {
  it('draws a view rendered before its code arrived once it has, fetching the code once', async () => {
    let arrive: (view: ComponentType<{ label: string }>) => void = () => undefined
    const load = vi.fn(
      () => new Promise<ComponentType<{ label: string }>>((resolve) => (arrive = resolve)),
    )
    const { View, preload } = lazyView(load)
    void preload()
    render(
      <Suspense fallback={<p>…</p>}>
        <View label="内容结构" />
      </Suspense>,
    )
    void preload()
    expect(screen.getByText('…')).toBeTruthy()
    await act(async () => arrive(({ label }) => <p>{label}</p>))
    expect(screen.getByText('内容结构')).toBeTruthy()
    expect(load).toHaveBeenCalledTimes(1)
  })
})

describe('useOpenedOnce', () => {
  it.each([
    ['never opened', [false, false], false],
    ['open now', [false, true], true],
    ['closed again: stays mounted, keeping its state', [true, false, false], true],
  ])('%s', (_case, openings, mounted) => {
    const { result, rerender } = renderHook((open: boolean) => useOpenedOnce(open), {
      initialProps: openings[0] ?? false,
    })
    for (const open of openings.slice(1)) rerender(open)
    expect(result.current).toBe(mounted)
  })
})

describe('useFirstPaintDone', () => {
  it('is false on the first render and true once the first frame is drawn', async () => {
    const { result } = renderHook(() => useFirstPaintDone())
    expect(result.current).toBe(false)
    await waitFor(() => expect(result.current).toBe(true))
    // A view mounted later starts out painted.
    expect(renderHook(() => useFirstPaintDone()).result.current).toBe(true)
  })
})
