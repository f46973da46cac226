// Stand-ins for the media element and the canvas in jsdom, which plays no media: a hidden video
// that answers loads and seeks as the test scripts them, and a canvas that names the frame drawn.
// The real element is exercised in the browser end-to-end tests.
import { vi } from 'vitest'

export type MediaAnswer = 'ok' | 'error' | 'never'

export interface FakeVideoScript {
  load?: MediaAnswer
  /** How the seek to each time is answered; "ok" when absent. */
  seek?: (seconds: number) => MediaAnswer
  width?: number
  height?: number
}

export class FakeVideo extends EventTarget {
  muted = false
  crossOrigin: string | null = null
  preload = ''
  videoWidth: number
  videoHeight: number
  load = vi.fn()
  readyState: number = HTMLMediaElement.HAVE_NOTHING
  networkState: number = HTMLMediaElement.NETWORK_EMPTY
  error: { code: number } | null = null
  readonly seeks: number[] = []
  private source = ''
  private time = 0

  constructor(private readonly script: FakeVideoScript) {
    super()
    this.videoWidth = script.width ?? 640
    this.videoHeight = script.height ?? 360
  }

  get src() {
    return this.source
  }
  set src(url: string) {
    this.source = url
    this.networkState = HTMLMediaElement.NETWORK_LOADING
    this.answer(this.script.load ?? 'ok', 'loadeddata')
  }
  removeAttribute(name: string) {
    if (name === 'src') this.source = ''
  }
  querySelectorAll() {
    return []
  }
  get currentTime() {
    return this.time
  }
  set currentTime(seconds: number) {
    this.time = seconds
    this.seeks.push(seconds)
    this.answer(this.script.seek?.(seconds) ?? 'ok', 'seeked')
  }

  private answer(answer: MediaAnswer, success: string) {
    if (answer === 'never') return
    setTimeout(() => {
      if (answer === 'ok') this.readyState = HTMLMediaElement.HAVE_ENOUGH_DATA
      else this.error = { code: 4 }
      this.dispatchEvent(new Event(answer === 'ok' ? success : 'error'))
    }, 0)
  }
}

/** Makes `document.createElement` hand out fake videos and canvases; returns the videos made. */
export function installFakeMedia(script: FakeVideoScript) {
  const videos: FakeVideo[] = []
  const create = document.createElement.bind(document)
  vi.spyOn(document, 'createElement').mockImplementation(((tag: string) => {
    if (tag === 'video') {
      const video = new FakeVideo(script)
      videos.push(video)
      return video
    }
    if (tag === 'canvas') {
      let drawn = ''
      const canvas = {
        width: 0,
        height: 0,
        getContext: () => ({
          drawImage: (video: FakeVideo, x: number, y: number, w: number, h: number) => {
            drawn = `${video.currentTime}@${x},${y},${w}x${h}`
          },
        }),
        toDataURL: (type: string, quality: number) => `data:${type};q=${quality};frame=${drawn}`,
      }
      return canvas
    }
    return create(tag)
  }) as typeof document.createElement)
  const urls = { created: 0, revoked: [] as string[] }
  vi.stubGlobal(
    'URL',
    Object.assign(URL, {
      createObjectURL: vi.fn(() => `blob:fake/${++urls.created}`),
      revokeObjectURL: vi.fn((url: string) => void urls.revoked.push(url)),
    }),
  )
  return { videos, urls }
}
