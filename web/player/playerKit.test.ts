import type Plyr from 'plyr'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { drawKitTimeOncePerFrame } from './playerKit'

afterEach(() => vi.useRealTimers())

/** A video at a settable time with one kit handler registered as the kit registers them. */
function kitOver() {
  const video = document.createElement('video')
  let time = 0
  Object.defineProperty(video, 'currentTime', { get: () => time })
  const drawn: number[] = []
  const callback = () => void drawn.push(time)
  const options = { passive: true, capture: false }
  video.addEventListener('timeupdate', callback, options)
  const player = { eventListeners: [{ element: video, type: 'timeupdate', callback, options }] }
  const heard: number[] = []
  video.addEventListener('timeupdate', () => void heard.push(time))
  const report = (seconds: number) => {
    time = seconds
    video.dispatchEvent(new Event('timeupdate'))
  }
  return { video, player: player as unknown as Plyr, drawn, heard, report }
}

describe('drawKitTimeOncePerFrame', () => {
  it('runs the kit once a frame at the last position, only when it moved, while others hear all', () => {
    vi.useFakeTimers({ toFake: ['requestAnimationFrame', 'cancelAnimationFrame'] })
    const { video, player, drawn, heard, report } = kitOver()
    drawKitTimeOncePerFrame(player, video, new AbortController().signal)

    report(1)
    report(1.3)
    report(1.6)
    expect(drawn).toEqual([])
    vi.advanceTimersToNextFrame()
    expect(drawn).toEqual([1.6])
    report(1.6)
    vi.advanceTimersToNextFrame()
    expect(drawn).toEqual([1.6])
    report(2)
    vi.advanceTimersToNextFrame()
    expect(drawn).toEqual([1.6, 2])
    expect(heard).toEqual([1, 1.3, 1.6, 1.6, 2])
  })

  it('draws nothing more once its signal ends, not even a frame already asked for', () => {
    vi.useFakeTimers({ toFake: ['requestAnimationFrame', 'cancelAnimationFrame'] })
    const { video, player, drawn, report } = kitOver()
    const listening = new AbortController()
    drawKitTimeOncePerFrame(player, video, listening.signal)
    report(3)
    listening.abort()
    report(4)
    vi.advanceTimersToNextFrame()
    expect(drawn).toEqual([])
  })
})
