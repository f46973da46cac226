import { cleanup, render } from '@testing-library/react'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { installMemoryStorage } from '../testing/testStorage'

// jsdom cannot run the kit; here it fails to start as it would in a browser it cannot serve.
vi.mock('./playerKit', () => ({
  createPlayerKit: vi.fn(() => {
    throw new Error('kit failed')
  }),
  applySpeedLabel: vi.fn(),
}))

installMemoryStorage()
const { useAppStore } = await import('../store/appStore')
const { VideoPlayer } = await import('./VideoPlayer')

afterEach(() => {
  cleanup()
  vi.useRealTimers()
  vi.restoreAllMocks()
})

const noop = () => {}
const callbacks = {
  onTimeUpdate: vi.fn(),
  onRateChange: noop,
  onPause: noop,
  onEnded: noop,
  onLoadedMetadata: noop,
  onSeekConsumed: vi.fn(),
}

describe('VideoPlayer without its kit', () => {
  it('plays with native controls, serves nothing and still releases its URLs later', () => {
    vi.useFakeTimers()
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const created: string[] = []
    const revoked: string[] = []
    vi.spyOn(URL, 'createObjectURL').mockImplementation(() => {
      created.push(`blob:${created.length}`)
      return created.at(-1)!
    })
    vi.spyOn(URL, 'revokeObjectURL').mockImplementation((url) => void revoked.push(url))

    const { container, unmount } = render(
      <VideoPlayer
        topicId="t1"
        videoBlob={new Blob(['v'])}
        subtitleVttContent={'WEBVTT\n\n1\n00:00:00.000 --> 00:00:01.000\n好\n'}
        seekToTime={5}
        {...callbacks}
      />,
    )
    const video = container.querySelector('video.orvanta-player') as HTMLVideoElement
    expect(video.controls).toBe(true)
    expect(video.preload).toBe('metadata')
    expect(video.querySelector('track')).toMatchObject({
      kind: 'subtitles',
      srclang: 'zh-CN',
      label: '自动字幕',
      default: true,
    })
    video.dispatchEvent(new Event('timeupdate'))
    useAppStore.getState().triggerTogglePlay()
    expect(callbacks.onTimeUpdate).not.toHaveBeenCalled()
    expect(callbacks.onSeekConsumed).not.toHaveBeenCalled()

    unmount()
    expect(container.querySelector('video')).toBeNull()
    expect(revoked).toEqual([])
    vi.advanceTimersByTime(999)
    expect(revoked).toEqual([])
    vi.advanceTimersByTime(1)
    expect(revoked.sort()).toEqual([...created].sort())
  })
})
