import { beforeEach, describe, expect, it, vi } from 'vitest'
import { makeSegments, makeTopic } from '../testing/testTopic'
import { installMemoryStorage } from '../testing/testStorage'
import type { Topic } from '../store/types'
import { asrFailurePlaceholder } from '../transcription/asrProtocol'
import type { AsrResult } from '../transcription/asrTypes'

vi.mock('../transcription/asrRun', () => ({ resumeAsrTask: vi.fn() }))
vi.mock('../course/asrResult', () => ({ applyAsrResult: vi.fn(async () => undefined) }))

installMemoryStorage()
const { resumeAsrTask } = await import('../transcription/asrRun')
const { applyAsrResult } = await import('../course/asrResult')
const { useTopicStore } = await import('../store/topicStore')
const { runAsrRecoveryOnce, interruptedGenerationMessage, noResumableJobMessage } =
  await import('./asrRecovery')

const oldDebug = { startedAt: 5, stage: 'uploading' as const, tosPutUrl: 'https://tos/put' }
const job = { asrTaskRequestId: 'req-1', asrTaskLogId: 'log-1' }
const result: AsrResult = { transcripts: makeSegments(['好']), success: true, debug: oldDebug }
const topic = (id: string, overrides: Partial<Topic>) => makeTopic({ id, ...overrides })
const stored = (id: string) => useTopicStore.getState().topics.find((t) => t.id === id)!

// Resolves each resume by hand, so a test can look at the topics while it is still polling.
let finishResume: Array<() => void>

beforeEach(() => {
  vi.clearAllMocks()
  delete window.hasRunAsrRecovery
  finishResume = []
  vi.mocked(resumeAsrTask).mockImplementation(
    () => new Promise((resolve) => finishResume.push(() => resolve(result))),
  )
})

describe('runAsrRecoveryOnce', () => {
  it('marks interrupted runs failed, one write per topic, keeping what else is stored', () => {
    useTopicStore.setState({
      topics: [
        topic('outline', { outlineStatus: 'generating', mindmapStatus: 'done' }),
        topic('mindmap', { outlineStatus: 'done', mindmapStatus: 'generating' }),
        topic('all', {
          outlineStatus: 'generating',
          mindmapStatus: 'generating',
          enhanceStatus: 'generating',
          enhanceProgress: { stage: 'extract', current: 1, total: 3, message: '…' },
          audioStatus: 'uploading',
          asrDebug: oldDebug,
        }),
        topic('extracting', { audioStatus: 'extracting' }),
        topic('calm', { outlineStatus: 'done' }),
      ],
    })
    const updateTopic = vi.spyOn(useTopicStore.getState(), 'updateTopic')
    useTopicStore.setState({ updateTopic })
    runAsrRecoveryOnce()
    expect(updateTopic.mock.calls).toEqual([
      ['outline', { outlineStatus: 'error', outlineError: interruptedGenerationMessage }],
      ['mindmap', { mindmapStatus: 'error', mindmapError: interruptedGenerationMessage }],
      [
        'all',
        {
          outlineStatus: 'error',
          outlineError: interruptedGenerationMessage,
          mindmapStatus: 'error',
          mindmapError: interruptedGenerationMessage,
          enhanceStatus: 'error',
          enhanceProgress: null,
          audioStatus: 'error',
        },
      ],
      ['extracting', { audioStatus: 'error' }],
    ])
    expect(stored('all').asrDebug).toEqual(oldDebug)
    expect(stored('outline').mindmapStatus).toBe('done')
  })

  it('settles transcribing topics and resumes held jobs once, side by side, once per load', async () => {
    useTopicStore.setState({
      topics: [
        topic('finished', {
          audioStatus: 'transcribing',
          ...job,
          transcripts: makeSegments(['旧']),
        }),
        topic('lost', { audioStatus: 'transcribing', asrDebug: oldDebug }),
        topic('polling-1', { audioStatus: 'transcribing', ...job }),
        // A retried import reloaded while polling: only the placeholder, which is no transcript.
        topic('polling-2', {
          audioStatus: 'transcribing',
          asrTaskRequestId: 'req-2',
          transcripts: asrFailurePlaceholder(),
        }),
        topic('placeholder-no-job', {
          audioStatus: 'transcribing',
          transcripts: asrFailurePlaceholder(),
        }),
      ],
    })
    runAsrRecoveryOnce()
    runAsrRecoveryOnce()

    expect(stored('finished')).toMatchObject({ audioStatus: 'done' })
    expect(stored('finished')).not.toHaveProperty('asrTaskRequestId')
    expect(stored('finished')).not.toHaveProperty('asrTaskLogId')
    for (const id of ['lost', 'placeholder-no-job']) {
      expect(stored(id)).toMatchObject({
        audioStatus: 'error',
        asrDebug: { stage: 'asr_error', errorMessage: noResumableJobMessage },
      })
    }
    // Both jobs are polled at once and the topics keep "transcribing" meanwhile.
    expect(vi.mocked(resumeAsrTask).mock.calls).toEqual([
      ['req-1', 'log-1'],
      ['req-2', ''],
    ])
    expect(stored('polling-1').audioStatus).toBe('transcribing')
    expect(stored('polling-2').audioStatus).toBe('transcribing')

    finishResume.forEach((finish) => finish())
    await vi.waitFor(() => expect(applyAsrResult).toHaveBeenCalledTimes(2))
    expect(applyAsrResult).toHaveBeenCalledWith('polling-1', result)
    expect(applyAsrResult).toHaveBeenCalledWith('polling-2', result)
  })

  it('does nothing once the page load has run it', () => {
    window.hasRunAsrRecovery = true
    useTopicStore.setState({ topics: [topic('outline', { outlineStatus: 'generating' })] })
    runAsrRecoveryOnce()
    expect(stored('outline').outlineStatus).toBe('generating')
  })
})
