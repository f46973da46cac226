import { describe, expect, it } from 'vitest'
import type { TranscriptSegment } from '../store/types'
import { buildWebVtt } from './subtitles'

const segment = (startTime: number, endTime: number, text: string): TranscriptSegment => ({
  id: `${startTime}`,
  startTime,
  endTime,
  text,
})

describe('buildWebVtt', () => {
  it('writes numbered cues, one line each, joined by LF with one final LF', () => {
    const vtt = buildWebVtt({
      transcripts: [
        segment(0, 2.35, '同学们好，\r\n今天我们讲\n傅里叶变换。'),
        segment(3725.5, 3727.001, 'a < b & c --> d'),
      ],
    })
    expect(vtt).toBe(
      [
        'WEBVTT',
        '',
        '1',
        '00:00:00.000 --> 00:00:02.350',
        '同学们好， 今天我们讲 傅里叶变换。',
        '',
        '2',
        '01:02:05.500 --> 01:02:07.001',
        'a &lt; b &amp; c --&gt; d',
        '',
      ].join('\n'),
    )
  })

  it.each([
    ['no topic', null],
    ['no segments', { transcripts: [] }],
  ])('gives the empty text for %s', (_, topic) => {
    expect(buildWebVtt(topic)).toBe('')
  })
})
