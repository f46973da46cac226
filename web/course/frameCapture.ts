import { unloadVideo } from '../common/unloadVideo'
import { getVideo } from '../store/mediaStore'
import type { OutlineNode, Topic } from '../store/types'
import { walkOutline } from './outlineTree'

/** A hidden video that has not loaded its first frame by then counts as unloadable. */
export const videoLoadTimeoutMs = 15_000
/** A seek that has not finished by then costs that time's frame, like a failed seek. */
export const frameCaptureTimeoutMs = 8_000
const jpegQuality = 0.8

/** A loaded hidden video element and the object URL it plays from. */
export interface CaptureVideo {
  video: HTMLVideoElement
  url: string
}

function releaseVideo({ video, url }: CaptureVideo) {
  unloadVideo(video, () => URL.revokeObjectURL(url))
}

/** Waits for one of the element's events, removing every listener and the timer afterwards. */
function once(
  video: HTMLVideoElement,
  success: string,
  timeoutMs: number,
  onSuccess: () => string,
  failure: () => Error,
  timeout: () => Error,
): Promise<string> {
  return new Promise((resolve, reject) => {
    const cleanup = () => {
      clearTimeout(timer)
      video.removeEventListener(success, onSuccessEvent)
      video.removeEventListener('error', onError)
    }
    const onSuccessEvent = () => {
      cleanup()
      try {
        resolve(onSuccess())
      } catch (error) {
        reject(error instanceof Error ? error : new Error(String(error)))
      }
    }
    const onError = () => {
      cleanup()
      reject(failure())
    }
    const timer = setTimeout(() => {
      cleanup()
      reject(timeout())
    }, timeoutMs)
    video.addEventListener(success, onSuccessEvent)
    video.addEventListener('error', onError)
  })
}

/** Opens the stored video under `videoKey` in a video element that is never attached to the page. */
export async function loadVideoForCapture(videoKey: string): Promise<CaptureVideo> {
  const blob = await getVideo(videoKey)
  if (!blob) throw new Error('未找到视频文件')
  const url = URL.createObjectURL(blob)
  const video = document.createElement('video')
  video.muted = true
  video.crossOrigin = 'anonymous'
  video.preload = 'auto'
  const loaded = once(
    video,
    'loadeddata',
    videoLoadTimeoutMs,
    () => '',
    () => new Error('视频加载失败'),
    () => new Error('视频加载失败'),
  )
  video.src = url
  try {
    await loaded
  } catch (error) {
    releaseVideo({ video, url })
    throw error
  }
  return { video, url }
}

/** The frame at `seconds` as a JPEG data URL, at the video's own size. */
export function captureFrameAt(video: HTMLVideoElement, seconds: number): Promise<string> {
  const captured = once(
    video,
    'seeked',
    frameCaptureTimeoutMs,
    () => {
      const { videoWidth: width, videoHeight: height } = video
      // A source without pictures (an audio file) would give "data:," rather than an image.
      if (width === 0 || height === 0) throw new Error('视频没有可截取的画面')
      const canvas = document.createElement('canvas')
      canvas.width = width
      canvas.height = height
      const context = canvas.getContext('2d')
      if (!context) throw new Error('无法创建 Canvas 2D Context')
      context.drawImage(video, 0, 0, width, height)
      return canvas.toDataURL('image/jpeg', jpegQuality)
    },
    () => new Error('视频跳转失败'),
    () => new Error('视频跳转超时'),
  )
  video.currentTime = seconds
  return captured
}

/**
 * Captures one JPEG frame per distinct outline time from a hidden copy of the topic's stored
 * video, one after the other, and maps every node with a usable time to its frame. A failed
 * frame is logged and skipped; the video is released in every case.
 */
export async function captureOutlineFrames(
  topic: Topic,
  tree: readonly OutlineNode[],
  onProgress?: (done: number, total: number) => void,
): Promise<Map<string, string>> {
  if (!topic.videoFileId) throw new Error('未找到视频 fileId')
  const timed = walkOutline(tree).filter(
    (node) => Number.isFinite(node.timestamp) && node.timestamp >= 0,
  )
  const frames = new Map<string, string>()
  if (timed.length === 0) return frames

  const capture = await loadVideoForCapture(topic.videoFileId)
  try {
    const times = [...new Set(timed.map((node) => node.timestamp))]
    const frameByTime = new Map<number, string>()
    for (const [index, time] of times.entries()) {
      try {
        frameByTime.set(time, await captureFrameAt(capture.video, time))
      } catch (error) {
        console.warn('时间戳 ' + time + ' 抽帧失败:', error)
      }
      onProgress?.(index + 1, times.length)
    }
    for (const node of timed) {
      const frame = frameByTime.get(node.timestamp)
      if (frame !== undefined) frames.set(node.id, frame)
    }
  } finally {
    releaseVideo(capture)
  }
  return frames
}
