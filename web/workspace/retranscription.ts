import { failureText } from '../common/failure'
import { applyAsrResult } from '../course/asrResult'
import { audioKey, getAudio } from '../store/mediaStore'
import { useTopicStore } from '../store/topicStore'
import type { Topic } from '../store/types'
import { refreshQueryPollOptions, resumeAsrTask, transcribeAudio } from '../transcription/asrRun'
import type { TranscribeOptions } from '../transcription/asrTypes'

/** Poll the held job again, submit the last uploaded URL anew, or upload and submit again. */
export type RetranscribeMode = 'refresh_query' | 'resubmit' | 'full_retry'

export const missingAudioMessage = '未找到本地音频文件，请重新导入'

type TopicFacts = Pick<Topic, 'asrTaskRequestId' | 'asrDebug' | 'transcripts'>

const holdsJob = (topic: TopicFacts) => Boolean(topic.asrTaskRequestId)
const holdsAudioUrl = (topic: TopicFacts) => Boolean(topic.asrDebug?.audioUrl)

export function retranscribeLabel(topic: TopicFacts | null | undefined): string {
  if (topic && holdsJob(topic)) return '刷新'
  if (topic && holdsAudioUrl(topic)) return '重试'
  return '重新转写'
}

export function retranscribeTitle(
  topic: (TopicFacts & Pick<Topic, 'audioStatus'>) | null | undefined,
  running: boolean,
): string {
  if (running) {
    if (topic?.audioStatus === 'uploading') return '上传中...'
    if (topic?.audioStatus === 'transcribing') return '查询中...'
    return '转写中...'
  }
  if (topic && holdsJob(topic)) return '刷新查询'
  if (topic && holdsAudioUrl(topic)) return '重试转写'
  return '重新转写'
}

/** What a click does: run a mode at once, or ask first (an existing transcript is overwritten). */
export function retranscribeClick(topic: TopicFacts): RetranscribeMode | 'confirm' {
  if (holdsJob(topic)) return 'refresh_query'
  if (topic.transcripts.length > 0) return 'confirm'
  if (holdsAudioUrl(topic)) return 'resubmit'
  return 'confirm'
}

/** The topic as it was when the user clicked; the run sticks to it. */
export interface RetranscribeTarget {
  id: string
  asrTaskRequestId?: string
  asrTaskLogId?: string
  audioUrl?: string
}

export function retranscribeTarget(topic: Topic): RetranscribeTarget {
  return {
    id: topic.id,
    asrTaskRequestId: topic.asrTaskRequestId,
    asrTaskLogId: topic.asrTaskLogId,
    audioUrl: topic.asrDebug?.audioUrl,
  }
}

async function storedAudio(topicId: string): Promise<Blob> {
  const audio = await getAudio(audioKey(topicId))
  if (!audio) throw new Error(missingAudioMessage)
  return audio
}

/**
 * Runs one mode for the target and stores the outcome (and any first generation it starts). A
 * thrown failure is stored in one write (see `thrownFailurePatch`). Never rejects.
 */
export async function runRetranscription(
  mode: RetranscribeMode,
  target: RetranscribeTarget,
): Promise<void> {
  const write = (patch: Partial<Topic>) => useTopicStore.getState().updateTopic(target.id, patch)
  const options: TranscribeOptions = {
    onStageChange: (stage) => write({ audioStatus: stage }),
    onTaskCreated: (task) => write({ asrTaskRequestId: task.requestId, asrTaskLogId: task.logId }),
  }
  try {
    let result
    if (mode === 'refresh_query') {
      if (!target.asrTaskRequestId) return
      write({ audioStatus: 'transcribing' })
      result = await resumeAsrTask(
        target.asrTaskRequestId,
        target.asrTaskLogId ?? '',
        refreshQueryPollOptions,
      )
    } else if (mode === 'resubmit') {
      if (!target.audioUrl) return
      const audio = await storedAudio(target.id)
      write({ audioStatus: 'transcribing' })
      result = await transcribeAudio(audio, {
        ...options,
        skipUploadIfUrlExists: true,
        existingAudioUrl: target.audioUrl,
      })
    } else {
      const audio = await storedAudio(target.id)
      write({ audioStatus: 'uploading' })
      result = await transcribeAudio(audio, options)
    }
    await applyAsrResult(target.id, result)
  } catch (failure) {
    console.error('Re-transcription failed:', failure)
    const topic = useTopicStore.getState().topics.find((t) => t.id === target.id)
    write(thrownFailurePatch(topic, failureText(failure), Date.now()))
  }
}

/**
 * What a thrown re-transcription writes: the transcription failed, and so did the outline unless
 * the topic holds a finished one, which stays as it is with its mind map (the confirmation
 * promises that), so a later success does not regenerate them either.
 */
export function thrownFailurePatch(
  topic: Pick<Topic, 'outline' | 'outlineStatus'> | undefined,
  message: string,
  now: number,
): Partial<Topic> {
  const patch: Partial<Topic> = {
    audioStatus: 'error',
    asrDebug: { startedAt: now, endedAt: now, stage: 'asr_error', errorMessage: message },
  }
  if (topic?.outlineStatus === 'done' && topic.outline) return patch
  return { ...patch, outlineStatus: 'error', outlineError: message }
}
