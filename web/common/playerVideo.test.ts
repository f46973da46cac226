import { afterEach, describe, expect, it, vi } from 'vitest'
import { captureVideoFrame, frameSize, seekVideoTo } from './playerVideo'

function addPlayer(
  props: Partial<Record<'duration' | 'readyState' | 'videoWidth' | 'videoHeight', number>>,
) {
  const video = document.createElement('video')
  video.className = 'orvanta-player'
  for (const [name, value] of Object.entries(props)) {
    Object.defineProperty(video, name, { value, configurable: true })
  }
  document.body.append(video)
  return video
}

afterEach(() => {
  document.body.innerHTML = ''
})

describe('frameSize', () => {
  it.each([
    [1920, 1080, 960, 540],
    [640, 360, 640, 360],
    [961, 541, 960, 540],
    [4000, 1, 960, 1],
  ])('%i × %i gives %i × %i', (width, height, outWidth, outHeight) => {
    expect(frameSize(width, height)).toEqual({ width: outWidth, height: outHeight })
  })
})

describe('seekVideoTo', () => {
  const requests = () => ({ setSeekToTime: vi.fn(), setVideoCurrentTime: vi.fn() })

  it('moves a ready video at once and reports the time', () => {
    const video = addPlayer({ duration: 100, readyState: 1 })
    const store = requests()
    seekVideoTo(42, store)
    expect(video.currentTime).toBe(42)
    expect(store.setSeekToTime).toHaveBeenCalledWith(42)
    expect(store.setVideoCurrentTime).toHaveBeenCalledWith(42)
  })

  it.each([
    ['no player', null],
    ['metadata not loaded', { duration: Number.NaN, readyState: 0 }],
  ])('leaves the seek pending with %s', (_name, props) => {
    if (props) addPlayer(props)
    const store = requests()
    seekVideoTo(-5, store)
    expect(store.setSeekToTime).toHaveBeenCalledWith(0)
    expect(store.setVideoCurrentTime).not.toHaveBeenCalled()
  })
})

describe('captureVideoFrame', () => {
  it('gives no frame without a player or before the video has a size', () => {
    expect(captureVideoFrame()).toBeNull()
    addPlayer({ videoWidth: 0, videoHeight: 0 })
    expect(captureVideoFrame()).toBeNull()
  })
})
