import type { Topic, TranscriptSegment } from '../store/types'

/** Index of the first segment with start ≤ t < end, or -1 between segments. */
export function activeSegmentIndex(segments: readonly TranscriptSegment[], t: number): number {
  return segments.findIndex((segment) => segment.startTime <= t && t < segment.endTime)
}

type TopicFacts = Pick<Topic, 'audioStatus' | 'asrTaskRequestId' | 'asrDebug'>

/** The text of the transcript area while there is nothing to list. */
export function emptyTranscriptText(topic: TopicFacts | null | undefined): string {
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
