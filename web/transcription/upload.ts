import { getSetting } from '../store/settings'
import { normalizeEndpoint, encodeKeyPath, presignTosUrl } from './tosSign'

/** What an upload hands to the speech job. */
export interface AudioUploadResult {
  /** The URL the speech service is to fetch: under the public base when set, else `signedGetUrl`. */
  audioUrl: string
  signedPutUrl: string
  signedGetUrl: string
  /** HTTP status of the PUT (2xx). */
  putStatus: number
}

const DEFAULT_LIFETIME_SECONDS = 3600
// The bucket's cross-origin rules must allow the page's own origin.
const PAGE_ORIGIN = 'orvanta://localhost'

/** Lifetime of a presigned URL: the setting's number, or 3600 when it is not a number or is 0. */
export function presignLifetime(setting: string): number {
  const seconds = Number(setting)
  return Number.isNaN(seconds) || seconds === 0 ? DEFAULT_LIFETIME_SECONDS : seconds
}

/** prefix "/" time-in-ms "-" up to 8 random base-36 characters "." extension. */
export function buildAudioObjectKey(): string {
  const prefix = getSetting('tosObjectPrefix', 'orvanta/asr-audio')
  const extension = getSetting('asrAudioFormat', 'mp3').toLowerCase()
  const random = Math.random().toString(36).slice(2, 10)
  return `${prefix}/${Date.now()}-${random}.${extension}`
}

/** The base with exactly one "/" before the key, whose segments are percent-encoded. */
export function joinPublicUrl(baseUrl: string, key: string): string {
  const base = baseUrl.endsWith('/') ? baseUrl : `${baseUrl}/`
  return `${base}${encodeKeyPath(key)}`
}

/**
 * Puts the audio into the configured bucket with a presigned PUT and returns the URL the speech
 * service is to read. Null when a required storage setting is empty; throws when the bucket
 * name is refused, the PUT is blocked, or the store answers with a non-2xx status.
 */
export async function uploadAudio(blob: Blob): Promise<AudioUploadResult | null> {
  const bucket = getSetting('tosBucket')
  const region = getSetting('tosRegion')
  const endpointSetting = getSetting('tosEndpoint')
  const accessKeyId = getSetting('tosAccessKey')
  const secretKey = getSetting('tosSecretKey')
  if (!bucket || !region || !endpointSetting || !accessKeyId || !secretKey) return null

  const key = buildAudioObjectKey()
  const endpoint = normalizeEndpoint(endpointSetting)
  const expiresSeconds = presignLifetime(getSetting('tosPresignExpires', '3600'))
  const presign = (method: 'PUT' | 'GET') =>
    presignTosUrl({
      method,
      bucket,
      endpoint,
      key,
      accessKeyId,
      secretKey,
      expiresSeconds,
      now: new Date(),
    })

  const signedPutUrl = await presign('PUT')
  let response: Response
  try {
    response = await fetch(signedPutUrl, {
      method: 'PUT',
      headers: { 'Content-Type': blob.type || 'audio/mpeg' },
      body: blob,
    })
  } catch {
    throw new Error(
      `TOS PUT 请求被浏览器拦截，请检查桶 CORS 是否允许 Origin=${PAGE_ORIGIN}、Method=PUT 且放行 Content-Type。`,
    )
  }
  if (response.status < 200 || response.status > 299) {
    throw new Error(`TOS PUT failed: ${response.status} ${await response.text()}`)
  }

  const signedGetUrl = await presign('GET')
  const publicBase = getSetting('tosPublicBaseUrl')
  return {
    audioUrl: publicBase ? joinPublicUrl(publicBase, key) : signedGetUrl,
    signedPutUrl,
    signedGetUrl,
    putStatus: response.status,
  }
}
