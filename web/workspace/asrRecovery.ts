import { applyAsrResult } from '../course/asrResult'
import { useTopicStore } from '../store/topicStore'
import type { Topic } from '../store/types'
import { isAsrFailurePlaceholder } from '../transcription/asrProtocol'
import { resumeAsrTask } from '../transcription/asrRun'

declare global {
  interface Window {
    /** Set once the start-up recovery has run in this page load. */
    hasRunAsrRecovery?: boolean
  }
}

export const interruptedGenerationMessage = '生成被中断，请点击右上方“重生成”'
export const noResumableJobMessage = '页面刷新后未找到可恢复的转写任务，请点击“重新转写”'

// Topics whose job is being polled again; none is resumed twice.
const resuming = new Set<string>()

function interruptedPatch(topic: Topic): Partial<Topic> | null {
  const patch: Partial<Topic> = {}
  if (topic.outlineStatus === 'generating') {
    patch.outlineStatus = 'error'
    patch.outlineError = interruptedGenerationMessage
  }
  if (topic.mindmapStatus === 'generating') {
    patch.mindmapStatus = 'error'
    patch.mindmapError = interruptedGenerationMessage
  }
  if (topic.enhanceStatus === 'generating') {
    patch.enhanceStatus = 'error'
    patch.enhanceProgress = null
  }
  if (topic.audioStatus === 'extracting' || topic.audioStatus === 'uploading') {
    patch.audioStatus = 'error'
  }
  return Object.keys(patch).length > 0 ? patch : null
}

function resume(topicId: string, requestId: string, logId: string) {
  resuming.add(topicId)
  void resumeAsrTask(requestId, logId)
    .then((result) => applyAsrResult(topicId, result))
    .catch((failure: unknown) => console.error('Resuming the transcription failed:', failure))
    .finally(() => resuming.delete(topicId))
}

/**
 * Once per page load: marks work that a closed or reloaded page left running as failed and
 * resumes polling every job that was still transcribing. Resumes run side by side, unawaited.
 */
export function runAsrRecoveryOnce(): void {
  if (window.hasRunAsrRecovery) return
  // Set before any work: development mode runs effects twice.
  window.hasRunAsrRecovery = true
  const { topics, updateTopic } = useTopicStore.getState()

  for (const topic of topics) {
    const patch = interruptedPatch(topic)
    if (patch) updateTopic(topic.id, patch)
  }

  for (const topic of topics) {
    if (topic.audioStatus !== 'transcribing' || resuming.has(topic.id)) continue
    // A retried import that was reloaded while polling holds only the failure placeholder:
    // that is no transcript, and its job must be resumed rather than declared done.
    const segments = topic.transcripts ?? []
    if (segments.length > 0 && !isAsrFailurePlaceholder(segments)) {
      updateTopic(topic.id, {
        audioStatus: 'done',
        asrTaskRequestId: undefined,
        asrTaskLogId: undefined,
      })
    } else if (!topic.asrTaskRequestId) {
      const now = Date.now()
      updateTopic(topic.id, {
        audioStatus: 'error',
        asrDebug: {
          startedAt: now,
          endedAt: now,
          stage: 'asr_error',
          errorMessage: noResumableJobMessage,
        },
      })
    } else {
      resume(topic.id, topic.asrTaskRequestId, topic.asrTaskLogId ?? '')
    }
  }
}
