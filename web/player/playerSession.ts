import type Plyr from 'plyr'
import { useAppStore } from '../store/appStore'
import { applySpeedLabel, createPlayerKit, drawKitTimeOncePerFrame } from './playerKit'
import { subtitleTrack } from './subtitles'
import { unloadVideo } from '../common/unloadVideo'

/** The one video element of the page; other views find the player by this class. */
export const playerVideoClass = 'orvanta-player'

/** Inputs the session reads when it needs them, so they never force a rebuild. */
export interface PlayerLiveInputs {
  playbackRate: number
  lastPlaybackTime: number
  onTimeUpdate: (seconds: number) => void
  onRateChange: (rate: number) => void
  onPause: (seconds: number) => void
  onEnded: () => void
  onLoadedMetadata: (duration: number, player: Plyr) => void
  onSeekConsumed: () => void
}

/** State of one player component that outlives a rebuild of its element. */
export interface PlayerCarryOver {
  pendingSeek: number | null
  lastReported: number
}

export interface PlayerSession {
  readonly video: HTMLVideoElement
  /** Null when the kit failed and the element plays with its native controls. */
  readonly player: Plyr | null
  seek: (seconds: number | null | undefined) => void
  applyRate: (rate: number) => void
  destroy: () => void
}

/** Object URLs outlive their element by this much, so it can finish with them. */
export const urlReleaseDelayMs = 1000

function createVideo(topicId: string, subtitleUrl: string | null) {
  const video = document.createElement('video')
  video.className = `${playerVideoClass} h-full w-full bg-black object-contain`
  video.dataset.topicId = topicId
  video.controls = false
  // With the default the whole blob is buffered to a file, and in an H.264 MP4 with x264's
  // keyframe spacing every seek after the first then hangs in WebKitGTK.
  video.preload = 'metadata'
  video.crossOrigin = 'anonymous'
  video.addEventListener('contextmenu', (event) => event.preventDefault())
  if (subtitleUrl) {
    const track = document.createElement('track')
    track.kind = subtitleTrack.kind
    track.srclang = subtitleTrack.srclang
    track.label = subtitleTrack.label
    track.default = true
    track.src = subtitleUrl
    video.appendChild(track)
  }
  return video
}

/**
 * Builds the video, its subtitle track and the kit over them inside `container`, wires the
 * reports and the store's one-shot requests, and tears all of it down again.
 */
export function createPlayerSession(
  container: HTMLElement,
  topicId: string,
  videoBlob: Blob,
  subtitleVttContent: string | undefined,
  live: () => PlayerLiveInputs,
  carry: PlayerCarryOver,
): PlayerSession {
  const videoUrl = URL.createObjectURL(videoBlob)
  const subtitleUrl = subtitleVttContent
    ? URL.createObjectURL(new Blob([subtitleVttContent], { type: 'text/vtt' }))
    : null
  const video = createVideo(topicId, subtitleUrl)
  container.appendChild(video)

  let player: Plyr | null = null
  try {
    player = createPlayerKit(video, live().playbackRate)
  } catch (error) {
    console.error('Player kit failed, using native controls:', error)
    player = null
    video.controls = true
  }
  // Only now: the kit keeps a copy of the element as it found it, and a copy with the source
  // would load the video a second time, unseen, until it is collected.
  video.src = videoUrl

  const listening = new AbortController()
  let unsubscribe = () => {}

  const report = (seconds: number) => {
    carry.lastReported = seconds
    live().onTimeUpdate(seconds)
  }

  const seek = (requested: number | null | undefined) => {
    if (requested === null || requested === undefined) return
    const seconds = Math.max(0, requested)
    if (player && Number.isFinite(video.duration) && video.readyState >= 1) {
      player.currentTime = seconds
      report(seconds)
      live().onSeekConsumed()
    } else {
      carry.pendingSeek = seconds
    }
  }

  if (player) {
    const kit = player
    const on = (type: string, handler: () => void) =>
      video.addEventListener(type, handler, { signal: listening.signal })
    applySpeedLabel(kit, video.playbackRate)
    drawKitTimeOncePerFrame(kit, video, listening.signal)

    on('timeupdate', () => {
      const t = video.currentTime
      if (
        Math.abs(t - carry.lastReported) >= 0.25 ||
        video.paused ||
        t === 0 ||
        t === video.duration
      ) {
        report(t)
      }
    })
    on('ratechange', () => {
      applySpeedLabel(kit, video.playbackRate)
      live().onRateChange(video.playbackRate)
    })
    on('pause', () => live().onPause(video.currentTime))
    on('ended', () => live().onEnded())
    on('loadedmetadata', () => {
      const duration = video.duration
      if (!Number.isFinite(duration)) return
      const inputs = live()
      video.playbackRate = inputs.playbackRate
      kit.speed = inputs.playbackRate
      applySpeedLabel(kit, video.playbackRate)
      const resume = inputs.lastPlaybackTime
      if (resume > 0 && resume < duration - 0.5) {
        video.currentTime = resume
        report(resume)
      }
      // A pending seek wins over the resume position.
      if (carry.pendingSeek !== null) {
        const seconds = Math.max(0, carry.pendingSeek)
        carry.pendingSeek = null
        kit.currentTime = seconds
        report(seconds)
        live().onSeekConsumed()
      }
      live().onLoadedMetadata(duration, kit)
    })

    // Requests made before this player existed are not replayed.
    const initial = useAppStore.getState()
    let handledToggle = initial.togglePlayTrigger
    let handledSeek = initial.seekTrigger?.t ?? 0
    let handledVolume = initial.volumeTrigger?.t ?? 0
    unsubscribe = useAppStore.subscribe((state) => {
      if (state.togglePlayTrigger > handledToggle) {
        handledToggle = state.togglePlayTrigger
        void kit.togglePlay()
      }
      const relative = state.seekTrigger
      if (relative && relative.t > handledSeek) {
        handledSeek = relative.t
        kit.currentTime = kit.currentTime + relative.delta
      }
      const volume = state.volumeTrigger
      if (volume && volume.t > handledVolume) {
        handledVolume = volume.t
        kit.volume = Math.min(1, Math.max(0, kit.volume + volume.delta))
      }
    })
  }

  const destroy = () => {
    listening.abort()
    unsubscribe()
    const releaseUrls = () =>
      setTimeout(() => {
        URL.revokeObjectURL(videoUrl)
        if (subtitleUrl) URL.revokeObjectURL(subtitleUrl)
      }, urlReleaseDelayMs)
    const kit = player
    player = null
    if (kit) {
      video.pause()
      // The kit's own teardown loads its blank clip into the element, so it waits with ours.
      unloadVideo(video, () => {
        try {
          kit.destroy()
        } catch (error) {
          console.error('Destroying the player kit failed:', error)
        }
        releaseUrls()
      })
    }
    container.replaceChildren()
    if (!kit) releaseUrls()
  }

  return {
    video,
    get player() {
      return player
    },
    seek,
    applyRate: (rate) => {
      if (player && Math.abs(player.speed - rate) > 0.01) player.speed = rate
    },
    destroy,
  }
}
