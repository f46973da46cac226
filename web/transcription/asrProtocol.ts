import { generateId } from '../common/ids'
import { toFiniteNumber } from '../common/numbers'
import { postOnce } from '../host/relays'
import { getSetting } from '../store/settings'
import type { AsrDebug, TranscriptSegment } from '../store/types'
import type { TranscribeOptions } from './asrTypes'
import { uploadAudio } from './upload'

export interface AsrSubmitResult {
  /** "X-Tt-Logid" of the answer; empty when absent. */
  logId: string
  statusCode: string
  message: string
}

export interface AsrQueryResult {
  done: boolean
  /** The finished job's parsed answer; null while the job runs. */
  payload: unknown
  statusCode: string
  message: string
}

export type AsrAudioFormat = 'raw' | 'wav' | 'mp3' | 'ogg'

const STATUS_OK = '20000000'
const STATUS_PENDING = new Set(['20000001', '20000002'])
const PLACEHOLDER_TEXT = 'ASR 转写未成功，请检查火山参数与音频 URL 是否可公网访问后重试。'

export function resolveAsrAudioFormat(): AsrAudioFormat {
  const format = getSetting('asrAudioFormat', 'mp3').toLowerCase()
  return format === 'raw' || format === 'wav' || format === 'ogg' ? format : 'mp3'
}

function authHeaders(requestId: string): Record<string, string> {
  return {
    'Content-Type': 'application/json',
    'X-Api-App-Key': getSetting('asrAppKey'),
    'X-Api-Access-Key': getSetting('asrAccessKey'),
    'X-Api-Resource-Id': getSetting('asrResourceId', 'volc.seedasr.auc'),
    'X-Api-Request-Id': requestId,
  }
}

export function buildSubmitHeaders(requestId: string): Record<string, string> {
  return { ...authHeaders(requestId), 'X-Api-Sequence': '-1' }
}

export function buildQueryHeaders(requestId: string, logId: string): Record<string, string> {
  const headers = authHeaders(requestId)
  if (logId) headers['X-Tt-Logid'] = logId
  return headers
}

export function buildSubmitBody(audioUrl: string): string {
  return JSON.stringify({
    user: { uid: getSetting('asrUid', 'orvanta-user') },
    audio: {
      url: audioUrl,
      format: resolveAsrAudioFormat(),
      language: getSetting('asrLanguage', 'zh-CN'),
    },
    request: {
      model_name: 'bigmodel',
      show_utterances: true,
      enable_itn: true,
      enable_punc: true,
      enable_ddc: true,
      enable_emotion_detection: false,
      enable_gender_detection: false,
    },
  })
}

// Inside the host the relay carries the request; outside it the page posts to the two URL
// settings, which a development service forwards.
function post(endpoint: 'submit' | 'query', headers: Record<string, string>, body: string) {
  const url =
    endpoint === 'submit'
      ? getSetting('asrSubmitUrl', '/api/volc-asr/submit')
      : getSetting('asrQueryUrl', '/api/volc-asr/query')
  return postOnce({ service: 'speech', endpoint, url }, headers, body)
}

function isSuccess(status: number): boolean {
  return status >= 200 && status <= 299
}

export async function submitAsrTask(audioUrl: string, requestId: string): Promise<AsrSubmitResult> {
  const exchange = await post('submit', buildSubmitHeaders(requestId), buildSubmitBody(audioUrl))
  const statusCode = exchange.header('X-Api-Status-Code')
  const message = exchange.header('X-Api-Message')
  const logId = exchange.header('X-Tt-Logid')
  if (!isSuccess(exchange.status) || statusCode !== STATUS_OK) {
    throw new Error(`Submit failed: ${statusCode || exchange.status}-${message}`)
  }
  return { logId, statusCode, message }
}

export async function queryAsrTask(requestId: string, logId: string): Promise<AsrQueryResult> {
  const exchange = await post('query', buildQueryHeaders(requestId, logId), '{}')
  const statusCode = exchange.header('X-Api-Status-Code')
  const message = exchange.header('X-Api-Message')
  if (!isSuccess(exchange.status) || !statusCode) {
    throw new Error(`Query failed: ${exchange.status}-${message}`)
  }
  if (STATUS_PENDING.has(statusCode)) return { done: false, payload: null, statusCode, message }
  if (statusCode !== STATUS_OK) throw new Error(`ASR failed: ${statusCode}-${message}`)
  const body = await exchange.text()
  const payload: unknown = body ? JSON.parse(body) : {}
  return { done: true, payload, statusCode, message }
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

export function parseAsrResult(payload: unknown): TranscriptSegment[] {
  const result = isRecord(payload) ? payload.result : undefined
  const utterances = isRecord(result) && Array.isArray(result.utterances) ? result.utterances : []
  const segments: TranscriptSegment[] = []
  for (const utterance of utterances) {
    if (!isRecord(utterance)) continue
    const text = typeof utterance.text === 'string' ? utterance.text.trim() : ''
    if (!text) continue
    const startMs = toFiniteNumber(utterance.start_time, 0)
    const startTime = startMs / 1000
    let endTime = toFiniteNumber(utterance.end_time, startMs + 2000) / 1000
    if (!(endTime > startTime)) endTime = startTime + 2
    segments.push({ id: generateId(), startTime, endTime, text })
  }
  if (segments.length > 0) return segments

  const candidates = [
    isRecord(result) ? result.text : undefined,
    isRecord(payload) ? payload.text : undefined,
    isRecord(payload) ? payload.transcript : undefined,
  ]
  const text = candidates.find((candidate) => typeof candidate === 'string')
  return typeof text === 'string' ? splitTimedSentences(text.trim()) : []
}

/** Sentences (cut at white space after a sentence mark) as consecutive 5-second segments. */
export function splitTimedSentences(text: string): TranscriptSegment[] {
  return text
    .split(/(?<=[。！？.!?])\s+/)
    .map((piece) => piece.trim())
    .filter((piece) => piece.length > 0)
    .map((piece, i) => ({ id: generateId(), startTime: 5 * i, endTime: 5 * i + 5, text: piece }))
}

/** The one segment that stands in for a transcript that could not be made. */
export function asrFailurePlaceholder(): TranscriptSegment[] {
  return [{ id: generateId(), startTime: 0, endTime: 5, text: PLACEHOLDER_TEXT }]
}

/** True when a transcript is nothing but the failure placeholder, i.e. no real transcript. */
export function isAsrFailurePlaceholder(segments: readonly TranscriptSegment[]): boolean {
  return segments.length === 1 && segments[0]?.text === PLACEHOLDER_TEXT
}

/** The URL the speech service is to fetch: the stored one when reuse is asked for, else an upload. */
export async function resolveAudioUrl(
  blob: Blob,
  options: TranscribeOptions,
  debug: AsrDebug,
): Promise<string> {
  if (options.skipUploadIfUrlExists && options.existingAudioUrl) {
    debug.audioUrl = options.existingAudioUrl
    return options.existingAudioUrl
  }
  options.onStageChange?.('uploading')
  const upload = await uploadAudio(blob)
  if (!upload) throw new Error('TOS upload unavailable')
  debug.tosPutUrl = upload.signedPutUrl
  debug.tosGetUrl = upload.signedGetUrl
  debug.audioUrl = upload.audioUrl
  debug.uploadStatus = upload.putStatus
  return upload.audioUrl
}
