import { mediaNotStored } from '../store/mediaNotStored'
import type { Topic, TranscriptSegment } from '../store/types'

/** Index of the first segment with start ≤ t < end, or -1 between segments. */
export function activeSegmentIndex(segments: readonly TranscriptSegment[], t: number): number {
  return segments.findIndex((segment) => segment.startTime <= t && t < segment.endTime)
}

// Each segment ends no later than the next one starts (and none ends before it starts): then at
// most one segment holds any time, and its index can be found by halving.
function inOrder(segments: readonly TranscriptSegment[]): boolean {
  for (let i = 0; i < segments.length; i++) {
    const segment = segments[i] as TranscriptSegment
    if (!(segment.startTime <= segment.endTime)) return false
    const next = segments[i + 1]
    if (next && !(segment.endTime <= next.startTime)) return false
  }
  return true
}

/**
 * `activeSegmentIndex` for one list, asked many times (once per position report): a binary search
 * when the segments are in order, as transcriptions give them, and the scan otherwise.
 */
export function activeSegmentFinder(segments: readonly TranscriptSegment[]): (t: number) => number {
  if (!inOrder(segments)) return (t) => activeSegmentIndex(segments, t)
  return (t) => {
    let low = 0
    let high = segments.length - 1
    while (low <= high) {
      const middle = (low + high) >>> 1
      const segment = segments[middle] as TranscriptSegment
      // Written so that a time that is no number falls out as "none".
      if (!(t >= segment.startTime)) high = middle - 1
      else if (t >= segment.endTime) low = middle + 1
      else return middle
    }
    return -1
  }
}

type TopicFacts = Pick<Topic, 'audioStatus' | 'asrTaskRequestId' | 'asrDebug'>

/**
 * The text of the transcript area while there is nothing to list. `unreadable` is set for a topic
 * whose stored entry does not read: what it shows then are defaults, not a missing transcript.
 */
export function emptyTranscriptText(
  topic: TopicFacts | null | undefined,
  unreadable?: { damaged: boolean },
): string {
  if (unreadable)
    return unreadable.damaged
      ? '此主题的存储数据已损坏，转写无法读取；原数据已保留，未做任何改动。'
      : '此主题的存储数据暂时无法读取，正在重试...'
  const job = Boolean(topic?.asrTaskRequestId)
  const audioUrl = Boolean(topic?.asrDebug?.audioUrl)
  switch (topic?.audioStatus) {
    case 'transcribing':
      return job ? '正在转写音频，请稍候（刷新后会自动恢复轮询）...' : '正在转写音频，请稍候...'
    case 'uploading':
      return '正在上传音频到对象存储，请稍候...'
    case 'upload_error':
      return '上传音频失败，请检查 TOS 配置后重试。'
    case 'error':
      // Nothing to transcribe again: the import must be made anew.
      if (mediaNotStored(topic)) return topic.asrDebug?.errorMessage ?? ''
      if (topic.asrDebug?.errorMessage?.includes('超时')) {
        if (job) return '转写超时（达到最大重试次数），可点击右上方“刷新查询”继续查询同一任务。'
        if (audioUrl) return '转写超时，可点击右上方“重试转写”重新发起请求。'
        return '转写超时（达到最大重试次数），请点击右上方“重新转写”。'
      }
      if (job) return '转写查询失败，可点击右上方“刷新查询”继续查询同一任务。'
      if (audioUrl) return '转写失败，可点击右上方“重试转写”重新发起请求。'
      return '转写失败，请点击右上方“重新转写”重试。'
    default:
      return '暂无转写内容，提取音频后将自动进行转写。'
  }
}
