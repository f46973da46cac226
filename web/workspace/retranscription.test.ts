import { beforeEach, describe, expect, it, vi } from 'vitest'
import { buildMindmapGraph } from '../course/mindmapGraph'
import { makeSegments, makeTopic } from '../testing/testTopic'
import { installMemoryStorage } from '../testing/testStorage'
import type * as MediaStore from '../store/mediaStore'
import type { Topic } from '../store/types'
import type { AsrResult, TranscribeOptions } from '../transcription/asrTypes'

vi.mock('../transcription/asrRun', () => ({
  refreshQueryPollOptions: { maxDurationMs: 10_000, intervalMs: 2_000, timeoutMessage: 'x' },
  resumeAsrTask: vi.fn(),
  transcribeAudio: vi.fn(),
}))
vi.mock('../course/asrResult', () => ({ applyAsrResult: vi.fn(async () => undefined) }))
vi.mock('../store/mediaStore', async (importOriginal) => ({
  ...(await importOriginal<typeof MediaStore>()),
  getAudio: vi.fn(),
}))

installMemoryStorage()
const { resumeAsrTask, transcribeAudio, refreshQueryPollOptions } =
  await import('../transcription/asrRun')
const { applyAsrResult } = await import('../course/asrResult')
const { getAudio } = await import('../store/mediaStore')
const { useTopicStore } = await import('../store/topicStore')
const {
  retranscribeClick,
  retranscribeLabel,
  retranscribeTarget,
  retranscribeTitle,
  runRetranscription,
  thrownFailurePatch,
} = await import('./retranscription')

const job = { asrTaskRequestId: 'req-1', asrTaskLogId: 'log-1' }
const url = { asrDebug: { startedAt: 1, stage: 'done' as const, audioUrl: 'https://tos/a.mp3' } }
const segments = { transcripts: makeSegments(['一', '二']) }
const result: AsrResult = {
  transcripts: makeSegments(['好']),
  success: true,
  debug: { startedAt: 2, stage: 'done' },
}

// Every patch written to the topic, in order.
let writes: Partial<Topic>[] = []
const updateTopic = useTopicStore.getState().updateTopic
useTopicStore.setState({
  updateTopic: (id, patch) => {
    writes.push(patch)
    updateTopic(id, patch)
  },
})
function seed(overrides: Partial<Topic>) {
  useTopicStore.setState({ topics: [makeTopic(overrides)], activeTopicId: 'topic-1' })
  writes = []
  return useTopicStore.getState().topics[0]!
}

beforeEach(() => {
  vi.clearAllMocks()
})

describe('the re-transcribe button', () => {
  it.each<[string, string, string, string, Partial<Topic>]>([
    ['a held job', '刷新', '刷新查询', 'refresh_query', { ...job, ...url, ...segments }],
    ['a transcript and an audio URL', '重试', '重试转写', 'confirm', { ...url, ...segments }],
    ['an audio URL only', '重试', '重试转写', 'resubmit', url],
    ['a transcript only', '重新转写', '重新转写', 'confirm', segments],
    ['nothing', '重新转写', '重新转写', 'confirm', {}],
  ])('with %s reads %s / %s and does %s', (_, label, title, action, facts) => {
    const topic = makeTopic(facts)
    expect(retranscribeLabel(topic)).toBe(label)
    expect(retranscribeTitle(topic, false)).toBe(title)
    expect(retranscribeClick(topic)).toBe(action)
  })

  it.each([
    ['uploading', '上传中...'],
    ['transcribing', '查询中...'],
    ['done', '转写中...'],
  ] as const)('while running on a topic that is %s is titled %s', (audioStatus, title) => {
    expect(retranscribeTitle(makeTopic({ audioStatus, ...job }), true)).toBe(title)
  })
})

describe('runRetranscription', () => {
  it('refresh_query polls the held job for the short window and stores the result', async () => {
    const topic = seed({ ...job, audioStatus: 'error' })
    vi.mocked(resumeAsrTask).mockResolvedValue(result)
    await runRetranscription('refresh_query', retranscribeTarget(topic))
    expect(resumeAsrTask).toHaveBeenCalledWith('req-1', 'log-1', refreshQueryPollOptions)
    expect(transcribeAudio).not.toHaveBeenCalled()
    expect(writes).toEqual([{ audioStatus: 'transcribing' }])
    expect(applyAsrResult).toHaveBeenCalledWith('topic-1', result)
  })

  it.each([
    [
      'resubmit',
      { skipUploadIfUrlExists: true, existingAudioUrl: 'https://tos/a.mp3' },
      'transcribing',
    ],
    ['full_retry', {}, 'uploading'],
  ] as const)(
    '%s reads the stored audio and runs with the stage and task writes',
    async (mode, reuse, first) => {
      const topic = seed({ ...url, audioStatus: 'error' })
      const audio = new Blob(['mp3'])
      vi.mocked(getAudio).mockResolvedValue(audio)
      vi.mocked(transcribeAudio).mockImplementation(async (_, options: TranscribeOptions = {}) => {
        options.onStageChange?.('transcribing')
        options.onTaskCreated?.({ requestId: 'req-2', logId: 'log-2' })
        return result
      })
      await runRetranscription(mode, retranscribeTarget(topic))
      expect(getAudio).toHaveBeenCalledWith('audio:topic-1')
      expect(transcribeAudio).toHaveBeenCalledWith(audio, expect.objectContaining(reuse))
      if (mode === 'full_retry') {
        expect(vi.mocked(transcribeAudio).mock.calls[0]?.[1]).not.toHaveProperty(
          'skipUploadIfUrlExists',
        )
      }
      expect(writes).toEqual([
        { audioStatus: first },
        { audioStatus: 'transcribing' },
        { asrTaskRequestId: 'req-2', asrTaskLogId: 'log-2' },
      ])
      expect(applyAsrResult).toHaveBeenCalledWith('topic-1', result)
    },
  )

  it.each([
    [
      'missing audio',
      () => vi.mocked(getAudio).mockResolvedValue(null),
      '未找到本地音频文件，请重新导入',
    ],
    [
      'a failing result write',
      () => {
        vi.mocked(getAudio).mockResolvedValue(new Blob(['mp3']))
        vi.mocked(transcribeAudio).mockResolvedValue(result)
        vi.mocked(applyAsrResult).mockRejectedValue(new Error('写入失败'))
      },
      '写入失败',
    ],
    [
      'a plain-text rejection',
      () => vi.mocked(getAudio).mockRejectedValue('database closed'),
      '未知错误',
    ],
  ])('%s marks transcription and outline failed in one write', async (_, arrange, message) => {
    const topic = seed({ ...url, ...segments, outlineStatus: 'done' })
    arrange()
    vi.spyOn(console, 'error').mockImplementation(() => {})
    await runRetranscription('full_retry', retranscribeTarget(topic))
    const last = writes.at(-1)
    expect(last).toEqual({
      audioStatus: 'error',
      asrDebug: {
        startedAt: expect.any(Number),
        endedAt: expect.any(Number),
        stage: 'asr_error',
        errorMessage: message,
      },
      outlineStatus: 'error',
      outlineError: message,
    })
    expect(Object.keys(last!.asrDebug!)).toEqual(['startedAt', 'endedAt', 'stage', 'errorMessage'])
    // The transcript is left as it was.
    expect(useTopicStore.getState().topics[0]?.transcripts).toEqual(segments.transcripts)
  })

  const finished: Partial<Topic> = {
    outline: '[{"time":"00:00","title":"导论"}]',
    mindmap: buildMindmapGraph([{ id: 'n1', label: '导论', parentId: null }], []),
    mindmapStatus: 'done',
  }
  it.each<[string, Partial<Topic>, boolean]>([
    ['a finished outline and mind map', { ...finished, outlineStatus: 'done' }, false],
    ['a degraded outline that failed', { ...finished, outlineStatus: 'error' }, true],
    ['a finished outline with no text', { outlineStatus: 'done' }, true],
    ['no outline yet', {}, true],
  ])('a thrown failure on a topic with %s marks the outline failed: %s', (_, facts, marked) => {
    const topic = makeTopic(facts)
    const patch = thrownFailurePatch(topic, '未找到本地音频文件，请重新导入', 5)
    expect(patch).toMatchObject({ audioStatus: 'error', asrDebug: { startedAt: 5, endedAt: 5 } })
    expect(patch.outlineStatus).toBe(marked ? 'error' : undefined)
    expect(Object.keys(patch)).not.toContain('mindmapStatus')
  })

  it('a query error while polling leaves a finished outline and mind map as they were', async () => {
    const topic = seed({ ...url, ...segments, ...finished, outlineStatus: 'done' })
    vi.mocked(getAudio).mockResolvedValue(new Blob(['mp3']))
    vi.mocked(transcribeAudio).mockRejectedValue(new Error('Query failed: 500-down'))
    vi.spyOn(console, 'error').mockImplementation(() => {})
    await runRetranscription('full_retry', retranscribeTarget(topic))
    expect(useTopicStore.getState().topics[0]).toMatchObject({
      audioStatus: 'error',
      asrDebug: { errorMessage: 'Query failed: 500-down' },
      outline: finished.outline,
      outlineStatus: 'done',
      outlineError: null,
      mindmap: finished.mindmap,
      mindmapStatus: 'done',
    })
  })

  it('keeps to the job and URL of the click when the topic changes meanwhile', async () => {
    const topic = seed({ ...job, ...url })
    const target = retranscribeTarget(topic)
    useTopicStore.getState().updateTopic('topic-1', { asrTaskRequestId: 'req-9', asrDebug: null })
    vi.mocked(resumeAsrTask).mockResolvedValue(result)
    await runRetranscription('refresh_query', target)
    expect(resumeAsrTask).toHaveBeenCalledWith('req-1', 'log-1', refreshQueryPollOptions)
  })
})
