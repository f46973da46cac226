import { afterEach, describe, expect, it, vi } from 'vitest'
import { unloadVideo, unloadWaitMs } from './unloadVideo'

afterEach(() => vi.useRealTimers())

/** A video in the given loading state whose unloads are counted. */
function videoIn(state: { readyState?: number; networkState?: number; error?: boolean }) {
  const video = document.createElement('video')
  video.setAttribute('src', 'blob:lecture')
  const track = document.createElement('track')
  track.src = 'blob:subtitles'
  video.appendChild(track)
  Object.defineProperties(video, {
    readyState: { get: () => state.readyState ?? HTMLMediaElement.HAVE_NOTHING },
    networkState: { get: () => state.networkState ?? HTMLMediaElement.NETWORK_LOADING },
    error: { get: () => (state.error ? { code: 4 } : null) },
  })
  const loads = vi.spyOn(video, 'load').mockImplementation(() => {})
  const done = vi.fn()
  const unloaded = () => {
    expect(loads).toHaveBeenCalledTimes(done.mock.calls.length)
    return (
      done.mock.calls.length === 1 && !video.hasAttribute('src') && !video.querySelector('track')
    )
  }
  return { video, state, done, unloaded }
}

describe('unloadVideo', () => {
  it.each([
    ['with its metadata', { readyState: HTMLMediaElement.HAVE_METADATA }],
    ['playing', { readyState: HTMLMediaElement.HAVE_ENOUGH_DATA }],
    ['failed', { error: true }],
    ['never given a source', { networkState: HTMLMediaElement.NETWORK_EMPTY }],
    ['with no usable source', { networkState: HTMLMediaElement.NETWORK_NO_SOURCE }],
    ['not reading', { networkState: HTMLMediaElement.NETWORK_IDLE }],
  ])('unloads a video %s at once', (_, state) => {
    const { video, done, unloaded } = videoIn(state)
    unloadVideo(video, done)
    expect(unloaded()).toBe(true)
  })

  it.each(['loadedmetadata', 'error', 'emptied'])(
    'unloads a video still reading its container once it reports %s, and only once',
    (type) => {
      vi.useFakeTimers()
      const { video, done, unloaded } = videoIn({})
      unloadVideo(video, done)
      expect(done).not.toHaveBeenCalled()
      expect(video.getAttribute('src')).toBe('blob:lecture')
      video.dispatchEvent(new Event(type))
      expect(unloaded()).toBe(true)
      // Neither a later event nor the fallback unloads it again.
      video.dispatchEvent(new Event('loadedmetadata'))
      vi.advanceTimersByTime(unloadWaitMs)
      expect(unloaded()).toBe(true)
    },
  )

  it('unloads a video that never gets its metadata after the wait, and not before', () => {
    vi.useFakeTimers()
    const { video, done, unloaded } = videoIn({})
    unloadVideo(video, done)
    vi.advanceTimersByTime(unloadWaitMs - 1)
    expect(done).not.toHaveBeenCalled()
    vi.advanceTimersByTime(1)
    expect(unloaded()).toBe(true)
  })
})
