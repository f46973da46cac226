import type { AsrDebug, TranscriptSegment } from '../store/types'

/** A submitted job: both ids are needed to query it. */
export interface AsrTask {
  /** The id sent as "X-Api-Request-Id". */
  requestId: string
  /** "X-Tt-Logid" of the accepted submit; possibly empty. */
  logId: string
}

export type AsrRunStage = 'uploading' | 'transcribing'

export interface TranscribeOptions {
  /** "uploading" before an upload, "transcribing" before the submit. */
  onStageChange?: (stage: AsrRunStage) => void
  /** Once, after the submit was accepted and before the first query. */
  onTaskCreated?: (task: AsrTask) => void
  /** Reuse `existingAudioUrl` instead of uploading. */
  skipUploadIfUrlExists?: boolean
  existingAudioUrl?: string
}

export interface AsrPollOptions {
  /** The polling window. */
  maxDurationMs?: number
  /** The pause after a query that found the job unfinished. */
  intervalMs?: number
  /** `errorMessage` when the window closes. */
  timeoutMessage?: string
}

export interface AsrResult {
  /** The job's segments, or the placeholder list. */
  transcripts: TranscriptSegment[]
  /** True when the job finished. */
  success: boolean
  /** Failures only. */
  failedStage?: 'upload' | 'asr'
  /** When the job finished, and when the poll window closed (so it can be polled again). */
  task?: AsrTask
  debug: AsrDebug
}
