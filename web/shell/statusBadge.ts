import type { Topic } from '../store/types'

export type BadgeTone = 'blue' | 'violet' | 'brand' | 'red' | 'green' | 'slate'

export interface TopicBadge {
  label: string
  tone: BadgeTone
  pulse: boolean
  glow: boolean
}

const badge = (label: string, tone: BadgeTone, pulse = false, glow = true): TopicBadge => ({
  label,
  tone,
  pulse,
  glow,
})

type BadgeFields = Pick<
  Topic,
  | 'audioStatus'
  | 'audioExtractProgress'
  | 'asrTaskRequestId'
  | 'asrDebug'
  | 'outlineStatus'
  | 'mindmapStatus'
  | 'transcripts'
>

/** The one-line processing status of a topic row; the first matching case wins. */
export function topicBadge(topic: Partial<BadgeFields>): TopicBadge {
  const timedOut = topic.asrDebug?.errorMessage?.includes('超时') ?? false
  switch (topic.audioStatus) {
    case 'extracting':
      return badge(
        `提取音频中 (${Math.round((topic.audioExtractProgress ?? 0) * 100)}%)`,
        'blue',
        true,
      )
    case 'uploading':
      return badge('上传音频中', 'violet', true)
    case 'transcribing':
      return badge(topic.asrTaskRequestId ? 'ASR 结果查询中' : 'ASR 转写中', 'brand', true)
    case 'upload_error':
      return badge('上传失败', 'red')
    case 'done':
      if (topic.outlineStatus === 'generating') return badge('生成大纲中...', 'brand', true)
      if (topic.mindmapStatus === 'generating') return badge('生成导图中...', 'brand', true)
      if (topic.outlineStatus === 'error' || topic.mindmapStatus === 'error')
        return badge('大纲/导图生成失败', 'red')
      if (topic.outlineStatus === 'done' && topic.mindmapStatus === 'done')
        return badge('已完成', 'green')
      if ((topic.transcripts?.length ?? 0) > 0) return badge('已完成转写', 'green')
      return badge('已提取音频', 'green')
    case 'error':
      if (topic.asrTaskRequestId)
        return badge(timedOut ? '转写超时（可刷新查询）' : '转写失败（可刷新查询）', 'red')
      return badge(timedOut ? '转写超时' : '处理失败', 'red')
    default:
      return badge('未转写', 'slate', false, false)
  }
}
