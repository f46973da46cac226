import { formatVttTimestamp } from '../common/clock'
import type { Topic } from '../store/types'

// "&" and "<" start escapes and tags in a cue, and "-->" would end it: written raw such text
// shows mangled or vanishes. Escaping ">" as well breaks up "-->".
function cueText(text: string): string {
  return text
    .replace(/\r\n|\n|\r/g, ' ')
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
}

/** The topic's transcript as a WebVTT document; "" without a topic or segments (then no track). */
export function buildWebVtt(topic: Pick<Topic, 'transcripts'> | null | undefined): string {
  const segments = topic?.transcripts ?? []
  if (segments.length === 0) return ''
  const lines = ['WEBVTT', '']
  segments.forEach((segment, i) => {
    lines.push(
      String(i + 1),
      `${formatVttTimestamp(segment.startTime)} --> ${formatVttTimestamp(segment.endTime)}`,
      cueText(segment.text),
      '',
    )
  })
  return lines.join('\n')
}

/** The subtitle track the player appends to its video. */
export const subtitleTrack = {
  kind: 'subtitles',
  srclang: 'zh-CN',
  label: '自动字幕',
} as const
