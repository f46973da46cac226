import { failureText } from '../common/failure'
import { generateId } from '../common/ids'
import { getSetting } from '../store/settings'
import type { AsrDebug } from '../store/types'
import {
  asrFailurePlaceholder,
  parseAsrResult,
  queryAsrTask,
  resolveAudioUrl,
  submitAsrTask,
} from './asrProtocol'
import type { AsrPollOptions, AsrResult, AsrRunStage, AsrTask, TranscribeOptions } from './asrTypes'

export const NEW_JOB_WINDOW_MS = 300_000
export const NEW_JOB_INTERVAL_MS = 10_000
export const NEW_JOB_TIMEOUT_MESSAGE = 'ASR 查询超时（5分钟）'
export const DEFAULT_TIMEOUT_MESSAGE = 'ASR 查询超时'
export const MISSING_CREDENTIALS_MESSAGE = '缺少火山ASR鉴权参数'

/** The user's refresh query: a short window with quick queries. */
export const refreshQueryPollOptions: Required<AsrPollOptions> = {
  maxDurationMs: 10_000,
  intervalMs: 2_000,
  timeoutMessage: 'ASR 查询超时（10秒）',
}

function pause(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms))
}

function hasCredentials(): boolean {
  return getSetting('asrAppKey') !== '' && getSetting('asrAccessKey') !== ''
}

function failure(debug: AsrDebug, failedStage: 'upload' | 'asr', task?: AsrTask): AsrResult {
  const result: AsrResult = {
    transcripts: asrFailurePlaceholder(),
    success: false,
    failedStage,
    debug,
  }
  if (task) result.task = task
  return result
}

function missingCredentials(debug: AsrDebug): AsrResult {
  debug.stage = 'asr_error'
  debug.endedAt = Date.now()
  debug.errorMessage = MISSING_CREDENTIALS_MESSAGE
  return failure(debug, 'asr')
}

/**
 * Polls a job until it finishes or the window closes. The window is tested before each query
 * only, so a slow query can run past it. Rejects with the error of a failing query.
 */
export async function pollAsrTask(
  requestId: string,
  logId: string,
  debug: AsrDebug,
  options: AsrPollOptions = {},
): Promise<AsrResult> {
  const windowMs = options.maxDurationMs ?? NEW_JOB_WINDOW_MS
  const intervalMs = options.intervalMs ?? NEW_JOB_INTERVAL_MS
  const timeoutMessage = options.timeoutMessage ?? DEFAULT_TIMEOUT_MESSAGE
  const task: AsrTask = { requestId, logId }
  const start = Date.now()

  while (Date.now() - start < windowMs) {
    const query = await queryAsrTask(requestId, logId)
    debug.queryStatusCode = query.statusCode
    debug.queryMessage = query.message
    if (query.done && query.payload !== null) {
      const segments = parseAsrResult(query.payload)
      debug.stage = 'done'
      debug.endedAt = Date.now()
      return {
        transcripts: segments.length > 0 ? segments : asrFailurePlaceholder(),
        success: true,
        task,
        debug,
      }
    }
    await pause(intervalMs)
  }

  debug.stage = 'asr_error'
  debug.endedAt = Date.now()
  debug.errorMessage = timeoutMessage
  return failure(debug, 'asr', task)
}

/**
 * A new run: upload (or reuse) the audio, submit the job, announce it, then poll it for five
 * minutes. Failures up to the submit come back as a failure result; a query error while
 * polling rejects.
 */
export async function transcribeAudio(
  blob: Blob,
  options: TranscribeOptions = {},
): Promise<AsrResult> {
  const debug: AsrDebug = { startedAt: Date.now(), stage: 'uploading' }
  let stage: AsrRunStage = 'uploading'
  if (!hasCredentials()) return missingCredentials(debug)

  let task: AsrTask
  try {
    const requestId = generateId()
    const audioUrl = await resolveAudioUrl(blob, options, debug)
    stage = 'transcribing'
    debug.stage = stage
    options.onStageChange?.(stage)
    const submit = await submitAsrTask(audioUrl, requestId)
    debug.logId = submit.logId
    debug.submitStatusCode = submit.statusCode
    debug.submitMessage = submit.message
    task = { requestId, logId: submit.logId }
    options.onTaskCreated?.(task)
  } catch (error) {
    console.error('ASR transcribe failed:', error)
    const uploadFailed = stage === 'uploading'
    debug.stage = uploadFailed ? 'upload_error' : 'asr_error'
    debug.endedAt = Date.now()
    debug.errorMessage = failureText(error)
    return failure(debug, uploadFailed ? 'upload' : 'asr')
  }

  return pollAsrTask(task.requestId, task.logId, debug, {
    maxDurationMs: NEW_JOB_WINDOW_MS,
    intervalMs: NEW_JOB_INTERVAL_MS,
    timeoutMessage: NEW_JOB_TIMEOUT_MESSAGE,
  })
}

/** Polls a job submitted earlier (after a reload, or on the user's refresh). Never rejects. */
export async function resumeAsrTask(
  requestId: string,
  logId: string,
  options?: AsrPollOptions,
): Promise<AsrResult> {
  const debug: AsrDebug = { startedAt: Date.now(), stage: 'transcribing', logId }
  if (!hasCredentials()) return missingCredentials(debug)
  try {
    return await pollAsrTask(requestId, logId, debug, options)
  } catch (error) {
    debug.stage = 'asr_error'
    debug.endedAt = Date.now()
    debug.errorMessage = failureText(error)
    return failure(debug, 'asr')
  }
}
