// Presigned URLs for the object store (V4 query signature, HMAC-SHA256), computed with Web Crypto
// so that the secret key never leaves the page.

export type TosMethod = 'PUT' | 'GET'

export type TosPresignInput = {
  method: TosMethod
  bucket: string
  /** Endpoint host (and port), without scheme or trailing slashes. */
  endpoint: string
  key: string
  accessKeyId: string
  secretKey: string
  expiresSeconds: number
  now: Date
}

const ALGORITHM = 'TOS4-HMAC-SHA256'
const UNSIGNED_PAYLOAD = 'UNSIGNED-PAYLOAD'
const BUCKET_NAME = /^[a-z0-9][a-z0-9-]{1,61}[a-z0-9]$/

/** The endpoint setting without its scheme and trailing slashes. */
export function normalizeEndpoint(endpoint: string): string {
  return endpoint.replace(/^https?:\/\//, '').replace(/\/+$/, '')
}

/** Each "/"-separated segment encoded as a URI component; the slashes stay. */
export function encodeKeyPath(key: string): string {
  return key.split('/').map(encodeURIComponent).join('/')
}

// encodeURIComponent leaves these five as they are; the signature wants them escaped.
function escapeReserved(text: string): string {
  return text.replace(/[()!*']/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`)
}

export function canonicalPath(key: string): string {
  return escapeReserved(`/${encodeURIComponent(key).replace(/%2F/g, '/')}`)
}

function pad(n: number): string {
  return String(n).padStart(2, '0')
}

/** yyyymmdd "T" hhmmss "Z" in UTC, whole seconds. */
export function signingTime(now: Date): string {
  return (
    `${now.getUTCFullYear()}${pad(now.getUTCMonth() + 1)}${pad(now.getUTCDate())}` +
    `T${pad(now.getUTCHours())}${pad(now.getUTCMinutes())}${pad(now.getUTCSeconds())}Z`
  )
}

const encoder = new TextEncoder()

function hex(bytes: ArrayBuffer): string {
  return Array.from(new Uint8Array(bytes), (b) => b.toString(16).padStart(2, '0')).join('')
}

async function hmac(key: BufferSource, data: string): Promise<ArrayBuffer> {
  const cryptoKey = await crypto.subtle.importKey(
    'raw',
    key,
    { name: 'HMAC', hash: 'SHA-256' },
    false,
    ['sign'],
  )
  return crypto.subtle.sign('HMAC', cryptoKey, encoder.encode(data))
}

/** Throws the same refusal the storage service would give for a malformed bucket name. */
export function assertBucketName(bucket: string): void {
  if (!BUCKET_NAME.test(bucket)) {
    throw new Error(
      `invalid TOS bucket name "${bucket}": use 3 to 63 lower-case letters, digits or "-", not starting or ending with "-"`,
    )
  }
}

/** The presigned URL of one request, in the virtual-host form (bucket as sub-domain). */
export async function presignTosUrl(input: TosPresignInput): Promise<string> {
  assertBucketName(input.bucket)
  const time = signingTime(input.now)
  const date = time.slice(0, 8)
  const scope = [date, input.endpoint, 'tos', 'request'].join('/')
  const host = `${input.bucket}.${input.endpoint}`
  const params: [string, string][] = [
    ['X-Tos-Algorithm', ALGORITHM],
    ['X-Tos-Content-Sha256', UNSIGNED_PAYLOAD],
    ['X-Tos-Credential', `${input.accessKeyId}/${scope}`],
    ['X-Tos-Date', time],
    ['X-Tos-Expires', String(input.expiresSeconds)],
    ['X-Tos-SignedHeaders', 'host'],
  ]
  const encodePair = ([name, value]: [string, string]) =>
    `${encodeURIComponent(name)}=${encodeURIComponent(value)}`
  const canonicalQuery = escapeReserved(
    [...params]
      .sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))
      .map(encodePair)
      .join('&'),
  )
  const canonicalRequest = [
    input.method,
    canonicalPath(input.key),
    canonicalQuery,
    `host:${host}`,
    '',
    'host',
    UNSIGNED_PAYLOAD,
  ].join('\n')
  const requestHash = hex(await crypto.subtle.digest('SHA-256', encoder.encode(canonicalRequest)))
  const stringToSign = [ALGORITHM, time, scope, requestHash].join('\n')

  let signingKey = await hmac(encoder.encode(input.secretKey), date)
  for (const part of [input.endpoint, 'tos', 'request']) signingKey = await hmac(signingKey, part)
  const signature = hex(await hmac(signingKey, stringToSign))

  const query = [...params, ['X-Tos-Signature', signature] as [string, string]]
    .map(encodePair)
    .join('&')
  return `https://${host}/${encodeKeyPath(input.key)}?${query}`
}
