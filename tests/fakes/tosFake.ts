// Loopback stand-in for the object store: virtual-host buckets over TLS, the cross-origin
// preflight for allowed page origins, and presigned PUT/GET that it verifies by recomputing the
// V4 query signature on its own (RFC 3986 encoding, node:crypto), with expiry checked.
import { createHash, createHmac, timingSafeEqual } from 'node:crypto'
import type { IncomingMessage, ServerResponse } from 'node:http'
import { createServer, type Server } from 'node:https'
import type { AddressInfo } from 'node:net'

export interface TosFakeOptions {
  key: string
  cert: string
  /** Host name of the endpoint; buckets are its sub-domains. */
  endpointHost: string
  accessKeyId: string
  secretKey: string
  /** Page origins the bucket's cross-origin rules allow. */
  allowedOrigins?: string[]
  /** The fake's clock in milliseconds (for expiry). */
  now?: () => number
}

export interface StoredObject {
  body: Buffer
  contentType: string
}

export interface TosRequestRecord {
  method: string
  bucket: string
  key: string
  origin: string | undefined
  status: number
}

type Failure = { status: number; body: string }

const SIGNED_PARAMS = [
  'X-Tos-Algorithm',
  'X-Tos-Content-Sha256',
  'X-Tos-Credential',
  'X-Tos-Date',
  'X-Tos-Expires',
  'X-Tos-SignedHeaders',
]
const MAX_CLOCK_SKEW_MS = 15 * 60 * 1000

function rfc3986(text: string): string {
  return Array.from(Buffer.from(text, 'utf8'), (byte) => {
    const c = String.fromCharCode(byte)
    return /[A-Za-z0-9\-_.~]/.test(c) ? c : `%${byte.toString(16).toUpperCase().padStart(2, '0')}`
  }).join('')
}

function errorDocument(code: string, message: string): string {
  return `<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>${code}</Code><Message>${message}</Message></Error>`
}

function parseSigningTime(text: string): number | null {
  const m = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/.exec(text)
  if (!m) return null
  const [, y, mo, d, h, mi, s] = m.map(Number) as number[]
  return Date.UTC(y!, mo! - 1, d!, h!, mi!, s!)
}

export class TosFake {
  readonly objects = new Map<string, StoredObject>()
  readonly requests: TosRequestRecord[] = []
  preflights = 0
  private server: Server
  private failures: Failure[] = []
  private options: Required<TosFakeOptions>

  constructor(options: TosFakeOptions) {
    this.options = {
      now: () => Date.now(),
      ...options,
      allowedOrigins: [...(options.allowedOrigins ?? ['orvanta://localhost'])],
    }
    this.server = createServer({ key: options.key, cert: options.cert }, (req, res) => {
      this.handle(req, res).catch((error: unknown) => {
        res.writeHead(500).end(String(error))
      })
    })
  }

  async start(): Promise<void> {
    await new Promise<void>((resolve) => this.server.listen(0, '127.0.0.1', resolve))
  }

  async stop(): Promise<void> {
    this.server.closeAllConnections()
    await new Promise<void>((resolve) => this.server.close(() => resolve()))
  }

  get port(): number {
    return (this.server.address() as AddressInfo).port
  }

  /** The endpoint text as the page writes it in the credential scope: host and port. */
  get endpoint(): string {
    return `${this.options.endpointHost}:${this.port}`
  }

  /** The next PUT is answered with this status and body instead of being stored. */
  failNextPut(status: number, body: string): void {
    this.failures.push({ status, body })
  }

  /** Drops the failures set up by `failNextPut` that no PUT has met yet. */
  clearFailures(): void {
    this.failures.length = 0
  }

  /** Page origins the bucket's cross-origin rules allow; tests may change the list. */
  get allowedOrigins(): string[] {
    return this.options.allowedOrigins
  }

  private corsHeaders(req: IncomingMessage): Record<string, string> {
    const origin = req.headers.origin
    if (!origin || !this.options.allowedOrigins.includes(origin)) return {}
    return {
      'Access-Control-Allow-Origin': origin,
      'Access-Control-Expose-Headers': 'ETag, x-tos-request-id',
      Vary: 'Origin',
    }
  }

  private async handle(req: IncomingMessage, res: ServerResponse): Promise<void> {
    const body = await new Promise<Buffer>((resolve, reject) => {
      const chunks: Buffer[] = []
      req.on('data', (chunk: Buffer) => chunks.push(chunk))
      req.on('end', () => resolve(Buffer.concat(chunks)))
      req.on('error', reject)
    })
    const host = req.headers.host ?? ''
    const suffix = `.${this.endpoint}`
    const bucket = host.endsWith(suffix) ? host.slice(0, -suffix.length) : ''
    const rawPath = (req.url ?? '/').split('?')[0] ?? '/'
    const key = rawPath.slice(1).split('/').map(decodeURIComponent).join('/')
    const cors = this.corsHeaders(req)
    const answer = (status: number, headers: Record<string, string>, text: string | Buffer) => {
      this.requests.push({
        method: req.method ?? '',
        bucket,
        key,
        origin: req.headers.origin,
        status,
      })
      res.writeHead(status, { ...cors, ...headers }).end(text)
    }
    const fail = (status: number, code: string, message: string) =>
      answer(status, { 'Content-Type': 'application/xml' }, errorDocument(code, message))

    if (req.method === 'OPTIONS') return this.preflight(req, res)
    if (!bucket || !/^[a-z0-9][a-z0-9-]{1,61}[a-z0-9]$/.test(bucket)) {
      return fail(400, 'InvalidBucketName', `no bucket in host ${host}`)
    }
    const denied = this.verify(req, bucket)
    if (denied) return fail(403, denied.code, denied.message)

    const objectName = `${bucket}/${key}`
    if (req.method === 'PUT') {
      const failure = this.failures.shift()
      if (failure)
        return answer(failure.status, { 'Content-Type': 'application/xml' }, failure.body)
      const contentType = req.headers['content-type'] ?? 'application/octet-stream'
      this.objects.set(objectName, { body, contentType })
      const etag = `"${createHash('md5').update(body).digest('hex')}"`
      return answer(200, { ETag: etag }, '')
    }
    if (req.method === 'GET') {
      const object = this.objects.get(objectName)
      if (!object) return fail(404, 'NoSuchKey', 'The specified key does not exist.')
      return answer(
        200,
        { 'Content-Type': object.contentType, 'Content-Length': String(object.body.length) },
        object.body,
      )
    }
    return fail(405, 'MethodNotAllowed', `${req.method} is not allowed`)
  }

  private preflight(req: IncomingMessage, res: ServerResponse): void {
    this.preflights += 1
    const origin = req.headers.origin ?? ''
    const method = req.headers['access-control-request-method'] ?? ''
    const asked = (req.headers['access-control-request-headers'] ?? '')
      .split(',')
      .map((name) => name.trim().toLowerCase())
      .filter(Boolean)
    const allowed =
      this.options.allowedOrigins.includes(origin) &&
      ['PUT', 'GET'].includes(method) &&
      asked.every((name) => name === 'content-type')
    if (!allowed) {
      res.writeHead(403, { 'Content-Type': 'application/xml' })
      res.end(errorDocument('AccessForbidden', 'CORS preflight refused'))
      return
    }
    res.writeHead(200, {
      'Access-Control-Allow-Origin': origin,
      'Access-Control-Allow-Methods': 'PUT, GET',
      'Access-Control-Allow-Headers': 'Content-Type',
      'Access-Control-Max-Age': '600',
      Vary: 'Origin',
    })
    res.end()
  }

  /** The reason for refusing the request, or null when its presigned query is valid. */
  private verify(req: IncomingMessage, bucket: string): { code: string; message: string } | null {
    const [rawPath = '/', rawQuery = ''] = (req.url ?? '/').split('?')
    const query = new Map<string, string>()
    for (const pair of rawQuery.split('&').filter(Boolean)) {
      const [name = '', value = ''] = pair.split('=')
      query.set(decodeURIComponent(name), decodeURIComponent(value))
    }
    const param = (name: string) => query.get(name) ?? ''
    const bad = (message: string) => ({ code: 'AccessDenied', message })
    for (const name of [...SIGNED_PARAMS, 'X-Tos-Signature']) {
      if (!query.has(name)) return bad(`missing ${name}`)
    }
    if (param('X-Tos-Algorithm') !== 'TOS4-HMAC-SHA256') return bad('bad algorithm')
    if (param('X-Tos-Content-Sha256') !== 'UNSIGNED-PAYLOAD') return bad('bad content sha256')
    if (param('X-Tos-SignedHeaders') !== 'host') return bad('bad signed headers')
    const time = param('X-Tos-Date')
    const signedAt = parseSigningTime(time)
    if (signedAt === null) return bad('bad X-Tos-Date')
    const date = time.slice(0, 8)
    const scope = `${date}/${this.endpoint}/tos/request`
    if (param('X-Tos-Credential') !== `${this.options.accessKeyId}/${scope}`) {
      return { code: 'InvalidAccessKeyId', message: 'bad credential' }
    }
    const expires = Number(param('X-Tos-Expires'))
    if (!Number.isInteger(expires) || expires <= 0) return bad('bad X-Tos-Expires')
    const now = this.options.now()
    if (signedAt - now > MAX_CLOCK_SKEW_MS) return bad('Request is signed in the future')
    if (now > signedAt + expires * 1000) return bad('Request has expired')

    const path = rawPath.split('/').map((segment) => rfc3986(decodeURIComponent(segment)))
    const canonicalQuery = SIGNED_PARAMS.slice()
      .sort()
      .map((name) => `${rfc3986(name)}=${rfc3986(param(name))}`)
      .join('&')
    const canonicalRequest = [
      req.method,
      path.join('/'),
      canonicalQuery,
      `host:${bucket}.${this.endpoint}`,
      '',
      'host',
      'UNSIGNED-PAYLOAD',
    ].join('\n')
    const stringToSign = [
      'TOS4-HMAC-SHA256',
      time,
      scope,
      createHash('sha256').update(canonicalRequest).digest('hex'),
    ].join('\n')
    let signingKey: Buffer = Buffer.from(this.options.secretKey)
    for (const part of [date, this.endpoint, 'tos', 'request']) {
      signingKey = createHmac('sha256', signingKey).update(part).digest()
    }
    const expected = createHmac('sha256', signingKey).update(stringToSign).digest()
    const given = Buffer.from(param('X-Tos-Signature'), 'hex')
    if (given.length !== expected.length || !timingSafeEqual(given, expected)) {
      return { code: 'SignatureDoesNotMatch', message: 'signature does not match' }
    }
    return null
  }
}
