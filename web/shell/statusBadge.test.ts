import { describe, expect, it } from 'vitest'
import { topicBadge } from './statusBadge'
import type { Topic } from '../store/types'

const segment = { id: 's1', startTime: 0, endTime: 1, text: '你好' }
const debug = (errorMessage?: string) => ({
  startedAt: 1,
  stage: 'asr_error' as const,
  errorMessage,
})

describe('topicBadge', () => {
  it.each<[string, Partial<Topic>, string, string, boolean, boolean]>([
    [
      'extracting rounds to whole percent',
      { audioStatus: 'extracting', audioExtractProgress: 0.456 },
      '提取音频中 (46%)',
      'blue',
      true,
      true,
    ],
    [
      'extracting without progress',
      { audioStatus: 'extracting' },
      '提取音频中 (0%)',
      'blue',
      true,
      true,
    ],
    ['uploading', { audioStatus: 'uploading' }, '上传音频中', 'violet', true, true],
    [
      'transcribing with a job',
      { audioStatus: 'transcribing', asrTaskRequestId: 'r' },
      'ASR 结果查询中',
      'brand',
      true,
      true,
    ],
    [
      'transcribing before the job',
      { audioStatus: 'transcribing' },
      'ASR 转写中',
      'brand',
      true,
      true,
    ],
    [
      'upload failed',
      { audioStatus: 'upload_error', asrDebug: debug('超时') },
      '上传失败',
      'red',
      false,
      true,
    ],
    [
      'outline generating wins over mind map',
      { audioStatus: 'done', outlineStatus: 'generating', mindmapStatus: 'generating' },
      '生成大纲中...',
      'brand',
      true,
      true,
    ],
    [
      'mind map generating',
      { audioStatus: 'done', outlineStatus: 'done', mindmapStatus: 'generating' },
      '生成导图中...',
      'brand',
      true,
      true,
    ],
    [
      'generating wins over an earlier error',
      { audioStatus: 'done', outlineStatus: 'error', mindmapStatus: 'generating' },
      '生成导图中...',
      'brand',
      true,
      true,
    ],
    [
      'outline failed',
      { audioStatus: 'done', outlineStatus: 'error', transcripts: [segment] },
      '大纲/导图生成失败',
      'red',
      false,
      true,
    ],
    [
      'mind map failed',
      { audioStatus: 'done', outlineStatus: 'done', mindmapStatus: 'error' },
      '大纲/导图生成失败',
      'red',
      false,
      true,
    ],
    [
      'both done',
      { audioStatus: 'done', outlineStatus: 'done', mindmapStatus: 'done' },
      '已完成',
      'green',
      false,
      true,
    ],
    [
      'outline done, mind map never ran',
      { audioStatus: 'done', outlineStatus: 'done', transcripts: [segment] },
      '已完成转写',
      'green',
      false,
      true,
    ],
    [
      'done without segments',
      { audioStatus: 'done', outlineStatus: 'idle', transcripts: [] },
      '已提取音频',
      'green',
      false,
      true,
    ],
    [
      'job timed out, still queryable',
      { audioStatus: 'error', asrTaskRequestId: 'r', asrDebug: debug('ASR 查询超时（5分钟）') },
      '转写超时（可刷新查询）',
      'red',
      false,
      true,
    ],
    [
      'job failed, still queryable',
      { audioStatus: 'error', asrTaskRequestId: 'r', asrDebug: debug('ASR failed: 45000001') },
      '转写失败（可刷新查询）',
      'red',
      false,
      true,
    ],
    [
      'timed out, no job',
      { audioStatus: 'error', asrDebug: debug('提取超时') },
      '转写超时',
      'red',
      false,
      true,
    ],
    [
      'failed, no message',
      { audioStatus: 'error', asrDebug: null },
      '处理失败',
      'red',
      false,
      true,
    ],
    ['missing status', {}, '未转写', 'slate', false, false],
  ])('%s', (_case, topic, label, tone, pulse, glow) => {
    expect(topicBadge(topic)).toEqual({ label, tone, pulse, glow })
  })
})
