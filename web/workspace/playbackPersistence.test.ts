import { act, renderHook } from '@testing-library/react'
import { beforeEach, describe, expect, it } from 'vitest'
import { makeTopic } from '../testing/testTopic'
import { installMemoryStorage } from '../testing/testStorage'

installMemoryStorage()
const { useTopicStore } = await import('../store/topicStore')
const { useAppStore } = await import('../store/appStore')
const { secondToSave, usePlaybackPersistence } = await import('./playbackPersistence')

describe('secondToSave', () => {
  it.each([
    [125.7, 124, null],
    [126.1, 124, 126],
    [123.9, 124, null],
    [122.5, 124, 122],
    [0, 2, 0],
    [-3, 1, null],
    [-3, 5, 0],
    [0.9, -1, null],
    [1.5, -1, 1],
  ])('t = %s after %s stores %s', (t, last, second) => {
    expect(secondToSave(t, last)).toBe(second)
  })
})

describe('usePlaybackPersistence', () => {
  const position = (id = 't1') => useTopicStore.getState().topics.find((t) => t.id === id)
  beforeEach(() => {
    useTopicStore.setState({
      topics: [
        makeTopic({ id: 't1', lastPlaybackTime: 124.2, videoDuration: 600, playbackRate: 1 }),
        makeTopic({ id: 't2', lastPlaybackTime: 30.5 }),
      ],
    })
    useAppStore.setState({ videoCurrentTime: 0, seekToTime: 12 })
  })

  function mount() {
    return renderHook(({ id }) => usePlaybackPersistence(id, position(id)?.lastPlaybackTime), {
      initialProps: { id: 't1' },
    })
  }

  it('stores the exact position every two whole seconds while playing, then 0 at the end', () => {
    const { result } = mount()
    expect(result.current.position.get()).toBe(124.2)
    const stored: number[] = []
    const unsubscribe = useTopicStore.subscribe((s) => {
      const t = s.topics[0]?.lastPlaybackTime
      if (t !== undefined && t !== stored.at(-1)) stored.push(t)
    })
    // One report per render, as the player sends them a quarter second apart.
    for (let t = 124.2; t < 131; t += 0.25) act(() => result.current.callbacks.onTimeUpdate(t))
    expect(stored.map(Math.floor)).toEqual([126, 128, 130])
    expect(stored[0]).not.toBe(126)
    expect(useAppStore.getState().videoCurrentTime).toBeCloseTo(130.95)
    act(() => result.current.callbacks.onEnded())
    unsubscribe()
    expect(position()?.lastPlaybackTime).toBe(0)
    expect(result.current.position.get()).toBe(0)
    expect(useAppStore.getState().videoCurrentTime).toBe(0)
  })

  it('stores nothing when paused one whole second after the last save', () => {
    const { result } = mount()
    act(() => result.current.callbacks.onPause(125.7))
    expect(position()?.lastPlaybackTime).toBe(124.2)
  })

  it('keeps speed and duration only when they changed, and clears a performed seek', () => {
    const { result } = mount()
    const before = position()
    act(() => {
      result.current.callbacks.onLoadedMetadata(600.4)
      result.current.callbacks.onRateChange(1)
    })
    expect(position()).toBe(before)
    act(() => {
      result.current.callbacks.onLoadedMetadata(600.5)
      result.current.callbacks.onRateChange(1.1)
      result.current.callbacks.onSeekConsumed()
    })
    expect(position()).toMatchObject({ videoDuration: 600.5, playbackRate: 1.1 })
    expect(useAppStore.getState().seekToTime).toBeNull()
  })

  it('starts from the new topic stored position on a switch', () => {
    const { result, rerender } = mount()
    rerender({ id: 't2' })
    expect(result.current.position.get()).toBe(30.5)
    expect(useAppStore.getState().videoCurrentTime).toBe(30.5)
    // The last saved second is now 30: 31.9 is too close, 32 is not, and it goes to t2.
    act(() => result.current.callbacks.onPause(31.9))
    expect(position('t2')?.lastPlaybackTime).toBe(30.5)
    act(() => result.current.callbacks.onPause(32))
    expect(position('t2')?.lastPlaybackTime).toBe(32)
    expect(position('t1')?.lastPlaybackTime).toBe(124.2)
  })
})
