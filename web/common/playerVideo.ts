// The player's one <video class="orvanta-player">: other views read, seek and capture it directly.

/** Widest frame that a capture keeps; every snapshot card stores its frame inside the notes. */
export const maxFrameWidth = 960
export const frameJpegQuality = 0.86

/** The UI store's two actions that a seek from outside the player goes through. */
export interface SeekRequests {
  setSeekToTime: (seconds: number) => void
  setVideoCurrentTime: (seconds: number) => void
}

/** The player's video element, or null while no player is on the page. */
export function findPlayerVideo(): HTMLVideoElement | null {
  return document.querySelector<HTMLVideoElement>('video.orvanta-player')
}

/**
 * Seeks the player to `seconds` (below 0 counts as 0). The pending seek goes through the store,
 * so a player without metadata performs it once loaded; a ready video also moves at once.
 * Pass `useAppStore.getState()` as `requests`.
 */
export function seekVideoTo(seconds: number, requests: SeekRequests): void {
  const target = Math.max(0, seconds)
  requests.setSeekToTime(target)
  const video = findPlayerVideo()
  if (video && Number.isFinite(video.duration) && video.readyState >= 1) {
    video.currentTime = target
    requests.setVideoCurrentTime(target)
  }
}

/** Canvas size for a frame: at most `maxFrameWidth` wide, aspect kept, whole pixels, at least 1. */
export function frameSize(width: number, height: number): { width: number; height: number } {
  const scale = Math.min(1, maxFrameWidth / width)
  return {
    width: Math.max(1, Math.round(width * scale)),
    height: Math.max(1, Math.round(height * scale)),
  }
}

/** The player's current frame as a JPEG data URL; null without a video, a size or a 2D context. */
export function captureVideoFrame(): string | null {
  const video = findPlayerVideo()
  if (!video || !video.videoWidth || !video.videoHeight) return null
  const size = frameSize(video.videoWidth, video.videoHeight)
  const canvas = document.createElement('canvas')
  canvas.width = size.width
  canvas.height = size.height
  const context = canvas.getContext('2d')
  if (!context) return null
  context.drawImage(video, 0, 0, size.width, size.height)
  return canvas.toDataURL('image/jpeg', frameJpegQuality)
}
