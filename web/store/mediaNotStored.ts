// An import whose video or audio the disk had no room for: nothing of it can be played or
// transcribed again, so the lecture says so instead of offering a retranscription.
import type { Topic } from './types'

/** The video did not fit on the disk. */
export const videoNotStoredMessage = '磁盘空间不足，视频未能存入本地，请释放空间后重新导入'
/** The extracted audio did not fit on the disk. */
export const audioNotStoredMessage = '磁盘空间不足，提取的音频未能存入本地，请释放空间后重新导入'

// IndexedDB refuses a value with no room as QuotaExceededError; WebKit aborts the put's
// transaction instead, and the put rejects as AbortError.
const noRoomNames = new Set(['QuotaExceededError', 'AbortError'])

/**
 * The failure to report for a media-store save that threw `error`: the no-room text for a disk
 * without room, else the error itself.
 */
export function mediaSaveFailure(error: unknown, kind: 'video' | 'audio'): unknown {
  const name: unknown =
    typeof error === 'object' && error !== null ? (error as { name?: unknown }).name : null
  if (typeof name !== 'string' || !noRoomNames.has(name)) return error
  return new Error(kind === 'video' ? videoNotStoredMessage : audioNotStoredMessage, {
    cause: error,
  })
}

/** Whether the topic's import ended because its media found no room on the disk. */
export function mediaNotStored(topic: Pick<Topic, 'asrDebug'> | null | undefined): boolean {
  const message = topic?.asrDebug?.errorMessage
  return message === videoNotStoredMessage || message === audioNotStoredMessage
}
