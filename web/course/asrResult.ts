import { useTopicStore } from '../store/topicStore'
import type { Topic } from '../store/types'
import type { AsrResult } from '../transcription/asrTypes'
import { generateOutlineAndMindmap } from './orchestration'

/** Why a topic has no outline after a transcription run that gave no transcript. */
export const noTranscriptMessage = '转写未成功，无法生成大纲与导图'

function findTopic(topicId: string): Topic | undefined {
  return useTopicStore.getState().topics.find((topic) => topic.id === topicId)
}

function write(topicId: string, patch: Partial<Topic>) {
  useTopicStore.getState().updateTopic(topicId, patch)
}

/**
 * Stores the outcome of a transcription run on the topic and, after a successful run on a topic
 * without a usable outline, runs the first generation. A failed run keeps an existing transcript.
 * `alongside` goes into the same write as the outcome.
 */
export async function applyAsrResult(
  topicId: string,
  result: AsrResult,
  alongside: Partial<Topic> = {},
): Promise<void> {
  const topic = findTopic(topicId)
  const hadTranscript = (topic?.transcripts?.length ?? 0) > 0
  const keepTranscript = !result.success && hadTranscript
  const task =
    !result.success && result.failedStage === 'asr' && result.task?.requestId
      ? result.task
      : undefined
  write(topicId, {
    transcripts: keepTranscript && topic ? topic.transcripts : result.transcripts,
    audioStatus: result.success
      ? 'done'
      : result.failedStage === 'upload'
        ? 'upload_error'
        : 'error',
    asrDebug: result.debug,
    asrTaskRequestId: task?.requestId,
    asrTaskLogId: task?.logId,
    ...alongside,
  })
  if (result.success && result.transcripts.length > 0) {
    if (!topic?.outline || topic.outlineStatus === 'error') {
      await generateOutlineAndMindmap(topicId, result.transcripts)
    }
    return
  }
  if (!keepTranscript) {
    write(topicId, { outlineStatus: 'error', outlineError: noTranscriptMessage })
  }
}
