import { failureText } from '../common/failure'
import { applyAsrResult } from '../course/asrResult'
import {
  audioKey,
  removeAudio,
  removeVideo,
  saveAudio,
  saveVideo,
  videoKey,
} from '../store/mediaStore'
import { useTopicStore } from '../store/topicStore'
import type { AsrDebug, Topic } from '../store/types'
import { extractAudio } from '../transcription/ffmpeg'
import { transcribeAudio } from '../transcription/asrRun'
import { titleFromFileName } from './mediaFile'
import { mediaSaveFailure } from '../store/mediaNotStored'

export const unsupportedFileMessage = '仅支持导入视频或音频文件'

export function isMediaType(type: string): boolean {
  return type.startsWith('video/') || type.startsWith('audio/')
}

function newTopicValues(file: File): Partial<Topic> {
  return {
    title: titleFromFileName(file.name),
    videoDuration: 0,
    playbackRate: 1,
    lastPlaybackTime: 0,
    transcripts: [],
    outline: '',
    mindmap: { nodes: [], edges: [] },
    notes: null,
    qaList: [],
    audioStatus: 'extracting',
    audioExtractProgress: 0,
    asrDebug: null,
    outlineStatus: 'idle',
    outlineError: null,
  }
}

function thrownStepPatch(error: unknown): Partial<Topic> {
  // A host rejection is a bare text with no message: it goes to the console, not the topic.
  const message = failureText(error)
  const now = Date.now()
  const asrDebug: AsrDebug = {
    startedAt: now,
    stage: 'asr_error',
    endedAt: now,
    errorMessage: message,
  }
  return { audioStatus: 'error', asrDebug, outlineStatus: 'error', outlineError: message }
}

export interface ImportCallbacks {
  /** The file is neither video nor audio; nothing was created. */
  onRefused: (message: string) => void
  /** A step failed after the topic was created (the file could not be read or stored, say). */
  onFailed?: (message: string) => void
}

/** The toast of an import that failed after its topic was created. */
export const importFailedMessage = (reason: string) => `导入失败：${reason}`

/**
 * Turns one video or audio file into a new active topic and drives it through extraction,
 * transcription and the first outline and mind-map run. Resolves when all of it has ended;
 * failures after the topic exists are written on the topic and reported to `onFailed`, never
 * thrown.
 */
export async function importMediaFile(
  file: File,
  { onRefused, onFailed }: ImportCallbacks,
): Promise<void> {
  if (!isMediaType(file.type)) {
    onRefused(unsupportedFileMessage)
    return
  }
  const { addTopic, setActiveTopic, updateTopic } = useTopicStore.getState()
  const id = addTopic(newTopicValues(file))
  setActiveTopic(id)
  const video = videoKey(id)
  const audio = audioKey(id)

  try {
    await saveVideo(video, file).catch((error: unknown) => {
      throw mediaSaveFailure(error, 'video')
    })
    updateTopic(id, { videoFileId: video })
    const mp3 = await extractAudio(file, (progress) =>
      updateTopic(id, { audioExtractProgress: progress }),
    )
    await saveAudio(audio, mp3).catch((error: unknown) => {
      throw mediaSaveFailure(error, 'audio')
    })
    const result = await transcribeAudio(mp3, {
      onStageChange: (stage) => updateTopic(id, { audioStatus: stage }),
      onTaskCreated: (task) =>
        updateTopic(id, { asrTaskRequestId: task.requestId, asrTaskLogId: task.logId }),
    })
    await applyAsrResult(id, result, { audioExtractProgress: 1 })
  } catch (error) {
    if (error instanceof Error) {
      console.error('Failed to extract audio:', error, error.message, error.stack)
    } else {
      console.error('Failed to extract audio:', error)
    }
    updateTopic(id, thrownStepPatch(error))
    onFailed?.(failureText(error))
  } finally {
    await dropOrphanedMedia(id)
  }
}

// A topic deleted while its import ran had its blobs removed before this import stored its own.
async function dropOrphanedMedia(id: string): Promise<void> {
  if (useTopicStore.getState().topics.some((topic) => topic.id === id)) return
  try {
    await Promise.all([removeVideo(videoKey(id)), removeAudio(audioKey(id))])
  } catch (error) {
    console.error('Failed to remove the media of a deleted topic:', error)
  }
}
