import { describe, expect, it } from 'vitest'
import { makeSegments, makeTopic } from '../testing/testTopic'
import type { AudioStatus } from '../store/types'
import { activeSegmentFinder, activeSegmentIndex, emptyTranscriptText } from './transcriptStatus'

describe('activeSegmentIndex', () => {
  // 0-5, 5-10, then a gap, then 12-20.
  const segments = [...makeSegments(['a', 'b']), { id: 'c', startTime: 12, endTime: 20, text: 'c' }]
  it.each([
    [0, 0],
    [4.99, 0],
    [5, 1],
    [10, -1],
    [11.9, -1],
    [12, 2],
    [20, -1],
    [-1, -1],
  ])('at %s s is row %s', (t, index) => {
    expect(activeSegmentIndex(segments, t)).toBe(index)
  })

  it('takes the first of two overlapping rows', () => {
    const overlapping = [
      { id: 'x', startTime: 0, endTime: 10, text: 'x' },
      { id: 'y', startTime: 2, endTime: 4, text: 'y' },
    ]
    expect(activeSegmentIndex(overlapping, 3)).toBe(0)
  })
})

describe('activeSegmentFinder', () => {
  const seg = (startTime: number, endTime: number) => ({ id: '', startTime, endTime, text: '' })
  it.each<[string, ReturnType<typeof seg>[]]>([
    ['no segments', []],
    ['back to back', [seg(0, 5), seg(5, 10), seg(10, 15)]],
    ['with gaps', [seg(1, 2), seg(4, 6), seg(6, 6), seg(9, 12)]],
    ['one segment', [seg(3, 4)]],
    ['overlapping', [seg(0, 10), seg(2, 4), seg(8, 12)]],
    ['out of order', [seg(10, 15), seg(0, 5), seg(5, 10)]],
    ['ending before starting', [seg(0, 5), seg(9, 6), seg(6, 8)]],
    ['a time that is no number', [seg(0, 5), seg(Number.NaN, 7), seg(7, 9)]],
  ])('finds the row the scan finds, %s', (_, segments) => {
    const find = activeSegmentFinder(segments)
    for (let t = -1; t <= 16; t += 0.25) expect(find(t)).toBe(activeSegmentIndex(segments, t))
    expect(find(Number.NaN)).toBe(-1)
  })
})

describe('emptyTranscriptText', () => {
  const job = { asrTaskRequestId: 'req-1' }
  const url = {
    asrDebug: { startedAt: 1, stage: 'asr_error' as const, audioUrl: 'https://a/b.mp3' },
  }
  const timedOut = (audioUrl?: string) => ({
    asrDebug: {
      startedAt: 1,
      stage: 'asr_error' as const,
      audioUrl,
      errorMessage: 'ASR 查询超时（5分钟）',
    },
  })
  it.each<[string, AudioStatus, object, string]>([
    ['polling a held job', 'transcribing', job, '正在转写音频，请稍候（刷新后会自动恢复轮询）...'],
    ['transcribing', 'transcribing', {}, '正在转写音频，请稍候...'],
    ['uploading', 'uploading', {}, '正在上传音频到对象存储，请稍候...'],
    ['upload failed', 'upload_error', job, '上传音频失败，请检查 TOS 配置后重试。'],
    [
      'timed out with a job',
      'error',
      { ...job, ...timedOut('https://a/b.mp3') },
      '转写超时（达到最大重试次数），可点击右上方“刷新查询”继续查询同一任务。',
    ],
    [
      'timed out with an audio URL',
      'error',
      timedOut('https://a/b.mp3'),
      '转写超时，可点击右上方“重试转写”重新发起请求。',
    ],
    [
      'timed out with neither',
      'error',
      timedOut(),
      '转写超时（达到最大重试次数），请点击右上方“重新转写”。',
    ],
    [
      'failed with a job',
      'error',
      { ...job, ...url },
      '转写查询失败，可点击右上方“刷新查询”继续查询同一任务。',
    ],
    ['failed with an audio URL', 'error', url, '转写失败，可点击右上方“重试转写”重新发起请求。'],
    ['failed with neither', 'error', {}, '转写失败，请点击右上方“重新转写”重试。'],
    ['extracting', 'extracting', {}, '暂无转写内容，提取音频后将自动进行转写。'],
    ['done', 'done', timedOut(), '暂无转写内容，提取音频后将自动进行转写。'],
  ])('%s', (_, audioStatus, facts, text) => {
    expect(emptyTranscriptText(makeTopic({ audioStatus, ...facts }))).toBe(text)
  })

  it('says a topic whose entry does not read is unreadable, whatever its defaults say', () => {
    const topic = makeTopic({ audioStatus: 'transcribing', ...job })
    expect(emptyTranscriptText(topic, { damaged: true })).toBe(
      '此主题的存储数据已损坏，转写无法读取；原数据已保留，未做任何改动。',
    )
    expect(emptyTranscriptText(topic, { damaged: false })).toBe(
      '此主题的存储数据暂时无法读取，正在重试...',
    )
  })

  it('shows the idle text without a topic', () => {
    expect(emptyTranscriptText(null)).toBe('暂无转写内容，提取音频后将自动进行转写。')
  })
})
