// Loopback stand-in for the big-model speech service: /api/v3/auc/bigmodel/submit and /query
// with the service's headers. It checks the headers (names, values, order) and the bodies it
// receives, downloads the audio from the submitted URL as the real service does, answers
// "not finished" for a while and then the utterances. Failures can be queued per path.
import { randomUUID } from 'node:crypto'
import {
  createServer as createHttpServer,
  type IncomingMessage,
  type Server,
  type ServerResponse,
} from 'node:http'
import { createServer as createHttpsServer } from 'node:https'
import type { AddressInfo } from 'node:net'

export const SUBMIT_PATH = '/api/v3/auc/bigmodel/submit'
export const QUERY_PATH = '/api/v3/auc/bigmodel/query'

export interface AsrUtterance {
  text: string
  start_time: number | string
  end_time?: number | string
}

export interface AsrJob {
  requestId: string
  logId: string
  audioUrl: string
  format: string
  language: string
  uid: string
  queries: number
  /** Resolves once the audio has been downloaded (or the download failed). */
  download: Promise<void>
  audio?: Buffer
  audioContentType?: string
  audioError?: string
}

export interface AsrReply {
  httpStatus: number
  /** "X-Api-Status-Code"; absent when undefined. */
  code?: string
  message?: string
  body?: string
  /** Submit only: the "X-Tt-Logid" to answer; none when empty. */
  logId?: string
}

export interface AsrFakeOptions {
  appKey: string
  accessKey: string
  resourceId?: string
  /** Queries answered "not finished" (20000001, then 20000002) before the result. */
  pendingQueries?: number
  /** How the service downloads the audio; the tests give it a loopback fetch. */
  fetchAudio?: typeof fetch
  /** The recognised utterances of a finished job. */
  utterances?: (job: AsrJob) => AsrUtterance[]
  /** Whether the page's headers must arrive in the order it defines. */
  checkHeaderOrder?: boolean
  /** Serve HTTPS with this key and certificate instead of plain HTTP. */
  tls?: { key: string; cert: string }
  /** Whether the submit answer carries a log id. */
  sendLogId?: boolean
}

export interface AsrRejection {
  path: string
  reason: string
}

const SUBMIT_HEADERS = [
  'content-type',
  'x-api-app-key',
  'x-api-access-key',
  'x-api-resource-id',
  'x-api-request-id',
  'x-api-sequence',
]
const QUERY_HEADERS = SUBMIT_HEADERS.slice(0, 5)
const FORMATS = new Set(['raw', 'wav', 'mp3', 'ogg'])

const defaultUtterances = (): AsrUtterance[] => [
  { text: '同学们好，今天我们讲傅里叶变换。', start_time: 0, end_time: 2350 },
  { text: 'Fourier series decompose a signal.', start_time: '2350', end_time: 5120 },
]

function expectedSubmitBody(url: string, format: string, language: string, uid: string): string {
  return JSON.stringify({
    user: { uid },
    audio: { url, format, language },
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

// The fake never reaches past this machine unless a test hands it a fetch of its own.
const loopbackOnly: typeof fetch = (input, init) => {
  const url = new URL(input instanceof Request ? input.url : String(input))
  if (url.hostname !== '127.0.0.1' && url.hostname !== 'localhost') {
    return Promise.reject(
      new Error(`refusing to fetch ${url.hostname}: the fake stays on loopback`),
    )
  }
  return fetch(url, init)
}

class Rejected extends Error {
  constructor(
    readonly httpStatus: number,
    readonly code: string,
    message: string,
  ) {
    super(message)
  }
}

export class AsrFake {
  readonly jobs = new Map<string, AsrJob>()
  readonly rejections: AsrRejection[] = []
  submits = 0
  queries = 0
  private server: Server
  private replies: Record<'submit' | 'query', AsrReply[]> = { submit: [], query: [] }
  private options: Required<Omit<AsrFakeOptions, 'tls'>> & Pick<AsrFakeOptions, 'tls'>

  constructor(options: AsrFakeOptions) {
    this.options = {
      resourceId: 'volc.seedasr.auc',
      pendingQueries: 2,
      fetchAudio: loopbackOnly,
      utterances: defaultUtterances,
      checkHeaderOrder: true,
      sendLogId: true,
      ...options,
    }
    const handler = (req: IncomingMessage, res: ServerResponse) => {
      this.handle(req, res).catch((error: unknown) => res.writeHead(500).end(String(error)))
    }
    this.server = options.tls ? createHttpsServer(options.tls, handler) : createHttpServer(handler)
  }

  async start(): Promise<void> {
    await new Promise<void>((resolve) => this.server.listen(0, '127.0.0.1', resolve))
  }

  async stop(): Promise<void> {
    this.server.closeAllConnections()
    await new Promise<void>((resolve) => this.server.close(() => resolve()))
  }

  get origin(): string {
    const { port } = this.server.address() as AddressInfo
    return `${this.options.tls ? 'https' : 'http'}://127.0.0.1:${port}`
  }

  /** The next request on that path is answered with `reply` once its headers passed. */
  queueReply(path: 'submit' | 'query', reply: AsrReply): void {
    this.replies[path].push(reply)
  }

  set(options: Partial<Pick<AsrFakeOptions, 'pendingQueries' | 'utterances' | 'sendLogId'>>) {
    Object.assign(this.options, options)
  }

  reset(): void {
    this.jobs.clear()
    this.rejections.length = 0
    this.submits = 0
    this.queries = 0
    this.replies = { submit: [], query: [] }
  }

  private async handle(req: IncomingMessage, res: ServerResponse): Promise<void> {
    const chunks: Buffer[] = []
    for await (const chunk of req) chunks.push(chunk as Buffer)
    const body = Buffer.concat(chunks).toString('utf8')
    const path = (req.url ?? '').split('?')[0]
    const kind = path === SUBMIT_PATH ? 'submit' : path === QUERY_PATH ? 'query' : null
    try {
      if (req.method !== 'POST' || !kind)
        throw new Rejected(404, '', `no route ${req.method} ${path}`)
      if (kind === 'submit') this.submits += 1
      else this.queries += 1
      this.checkHeaders(req, kind)
      const queued = this.replies[kind].shift()
      if (queued) return this.reply(res, queued)
      if (kind === 'submit') return this.reply(res, this.submit(req, body))
      return this.reply(res, await this.query(req, body))
    } catch (error) {
      if (!(error instanceof Rejected)) throw error
      this.rejections.push({ path: path ?? '', reason: error.message })
      this.reply(res, {
        httpStatus: error.httpStatus,
        code: error.code || undefined,
        message: error.message,
        body: '{}',
      })
    }
  }

  private reply(res: ServerResponse, reply: AsrReply): void {
    const headers: Record<string, string> = { 'Content-Type': 'application/json' }
    if (reply.code !== undefined) headers['X-Api-Status-Code'] = reply.code
    if (reply.message !== undefined) headers['X-Api-Message'] = reply.message
    if (reply.logId) headers['X-Tt-Logid'] = reply.logId
    res.writeHead(reply.httpStatus, headers).end(reply.body ?? '{}')
  }

  private checkHeaders(req: IncomingMessage, kind: 'submit' | 'query'): void {
    const header = (name: string) => req.headers[name]
    if (header('x-api-app-key') !== this.options.appKey) {
      throw new Rejected(401, '45000010', 'invalid X-Api-App-Key')
    }
    if (header('x-api-access-key') !== this.options.accessKey) {
      throw new Rejected(401, '45000010', 'invalid X-Api-Access-Key')
    }
    if (header('content-type') !== 'application/json') {
      throw new Rejected(400, '45000001', `bad Content-Type ${String(header('content-type'))}`)
    }
    if (header('x-api-resource-id') !== this.options.resourceId) {
      throw new Rejected(
        403,
        '45000030',
        `resource ${String(header('x-api-resource-id'))} not granted`,
      )
    }
    if (!header('x-api-request-id')) throw new Rejected(400, '45000001', 'missing X-Api-Request-Id')
    if (kind === 'submit' && header('x-api-sequence') !== '-1') {
      throw new Rejected(400, '45000001', 'X-Api-Sequence must be -1')
    }
    if (kind === 'query' && header('x-api-sequence') !== undefined) {
      throw new Rejected(400, '45000001', 'X-Api-Sequence is not sent with a query')
    }
    if (this.options.checkHeaderOrder) {
      const expected = kind === 'submit' ? SUBMIT_HEADERS : [...QUERY_HEADERS, 'x-tt-logid']
      const received = req.rawHeaders
        .filter((_, i) => i % 2 === 0)
        .map((name) => name.toLowerCase())
        .filter((name) => expected.includes(name))
      const wanted = expected.filter((name) => received.includes(name))
      if (received.join() !== wanted.join()) {
        throw new Rejected(400, '45000001', `header order ${received.join(', ')}`)
      }
    }
  }

  private submit(req: IncomingMessage, body: string): AsrReply {
    let parsed: { user?: { uid?: unknown }; audio?: Record<string, unknown> }
    try {
      parsed = JSON.parse(body) as typeof parsed
    } catch {
      throw new Rejected(400, '45000001', 'body is not JSON')
    }
    const url = String(parsed.audio?.url ?? '')
    const format = String(parsed.audio?.format ?? '')
    const language = String(parsed.audio?.language ?? '')
    const uid = String(parsed.user?.uid ?? '')
    if (body !== expectedSubmitBody(url, format, language, uid)) {
      throw new Rejected(400, '45000001', `unexpected submit body ${body}`)
    }
    if (!/^https?:\/\//.test(url)) throw new Rejected(400, '45000001', 'audio.url is not a URL')
    if (!FORMATS.has(format)) throw new Rejected(400, '45000001', `bad format ${format}`)
    if (!language || !uid) throw new Rejected(400, '45000001', 'empty language or uid')
    const requestId = String(req.headers['x-api-request-id'])
    if (this.jobs.has(requestId)) throw new Rejected(400, '45000001', 'duplicate request id')

    const logId = this.options.sendLogId ? `20250101${randomUUID().replace(/-/g, '')}` : ''
    const job: AsrJob = {
      requestId,
      logId,
      audioUrl: url,
      format,
      language,
      uid,
      queries: 0,
      download: Promise.resolve(),
    }
    job.download = this.download(job)
    this.jobs.set(requestId, job)
    return { httpStatus: 200, code: '20000000', message: 'OK', logId, body: '{}' }
  }

  private async download(job: AsrJob): Promise<void> {
    try {
      const response = await this.options.fetchAudio(job.audioUrl)
      if (!response.ok) throw new Error(`HTTP ${response.status} ${await response.text()}`)
      job.audio = Buffer.from(await response.arrayBuffer())
      job.audioContentType = response.headers.get('content-type') ?? ''
    } catch (error) {
      job.audioError = error instanceof Error ? error.message : String(error)
    }
  }

  private async query(req: IncomingMessage, body: string): Promise<AsrReply> {
    if (body !== '{}') throw new Rejected(400, '45000001', `unexpected query body ${body}`)
    const job = this.jobs.get(String(req.headers['x-api-request-id']))
    if (!job) return { httpStatus: 200, code: '45000404', message: 'task not found', body: '{}' }
    const logId = req.headers['x-tt-logid']
    if ((logId ?? '') !== job.logId) {
      throw new Rejected(400, '45000001', `X-Tt-Logid ${String(logId)} does not name the job`)
    }
    job.queries += 1
    if (job.queries <= this.options.pendingQueries) {
      const code = job.queries === 1 ? '20000001' : '20000002'
      return {
        httpStatus: 200,
        code,
        message: code === '20000001' ? 'queued' : 'processing',
        body: '{}',
      }
    }
    await job.download
    if (job.audioError !== undefined) {
      return {
        httpStatus: 200,
        code: '45000006',
        message: `audio download failed: ${job.audioError}`,
      }
    }
    const utterances = this.options.utterances(job)
    const result = {
      audio_info: { duration: Number(utterances.at(-1)?.end_time ?? 0) },
      result: { text: utterances.map((u) => u.text).join(''), utterances },
    }
    return { httpStatus: 200, code: '20000000', message: 'OK', body: JSON.stringify(result) }
  }
}
