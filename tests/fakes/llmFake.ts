// Loopback stand-in for the two language-model services: DeepSeek's chat completions
// ("/v1/chat/completions") and Volcano Engine's responses ("/api/v3/responses"), also under the
// page's own relay paths ("/api/llm/...") for a page that calls it directly. It answers one-shot
// JSON and server-sent-event streams in both forms, checks what it receives and records every
// request. Unless a test scripts a reply, it answers the structuring pipeline's digest, outline
// and mind-map prompts itself, in the JSON shape chosen per stage.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http'
import type { AddressInfo } from 'node:net'

/** The wire form a request was made in, chosen by its path. */
export type LlmForm = 'chat' | 'responses'

/** What a request asked for, read from its prompts. */
export type LlmRequestKind = 'map' | 'reduce' | 'mindmap' | 'chat'

export interface LlmRequestRecord {
  method: string
  path: string
  /** Header names in lower case; a repeated header keeps its values joined by ", ". */
  headers: Record<string, string>
  /** The body exactly as received. */
  body: string
  /** The parsed body, when it was JSON. */
  json: unknown
  form: LlmForm
  kind: LlmRequestKind
  stream: boolean
  /** System and user texts of the request, whichever form carried them. */
  systemText: string
  userText: string
}

/** One scripted answer. */
export interface LlmReply {
  status?: number
  contentType?: string
  body: string | Buffer
  /** Byte offsets at which the body is cut into pieces written one by one. */
  splitAt?: number[]
  /** Pause before each piece after the first, so that the pieces arrive apart. */
  pieceDelayMs?: number
  /** Destroys the connection after this many pieces (a reset mid-stream). */
  resetAfterPieces?: number
  /** Awaited before each piece after the first (with its index), to hold a stream at a point. */
  beforePiece?: (index: number) => Promise<void> | void
}

/** How an automatic pipeline answer is written. */
export type JsonStyle = 'plain' | 'fenced' | 'trailingComma' | 'broken' | 'prose'

export interface PipelineBehaviour {
  map: JsonStyle
  reduce: JsonStyle
  mindmap: JsonStyle
  /** The MAP request with this number (from 1) fails with `failure`. */
  failMapAt?: number
  failure?: LlmReply
}

export type LlmHandler = (request: LlmRequestRecord) => LlmReply | undefined

export interface LlmFake {
  /** "http://127.0.0.1:port". */
  readonly origin: string
  readonly requests: LlmRequestRecord[]
  /** Replies used in order for the next requests, before any handler or automatic answer. */
  enqueue(...replies: LlmReply[]): void
  /** A handler asked first for every request without a queued reply. */
  setHandler(handler: LlmHandler | undefined): void
  /** The shapes of the automatic pipeline answers (all "plain" at start). */
  pipeline: PipelineBehaviour
  /** When set, every request must carry "Authorization: Bearer {apiKey}" or gets a 401. */
  apiKey: string | undefined
  /** Text streamed for chat requests; the reasoning summary streamed before it (responses form). */
  chatAnswer: string
  chatReasoning: string
  reset(): void
  close(): Promise<void>
}

const chatPaths = new Set(['/v1/chat/completions', '/api/llm/chat/completions'])
const responsesPaths = new Set(['/api/v3/responses', '/api/llm/responses'])

function textOf(value: unknown): string {
  if (typeof value === 'string') return value
  if (Array.isArray(value)) {
    return value
      .map((part: unknown) =>
        typeof part === 'object' &&
        part !== null &&
        typeof (part as { text?: unknown }).text === 'string'
          ? (part as { text: string }).text
          : '',
      )
      .join('')
  }
  return ''
}

function promptTexts(form: LlmForm, json: unknown): { systemText: string; userText: string } {
  const body = (typeof json === 'object' && json !== null ? json : {}) as Record<string, unknown>
  const list = form === 'chat' ? body.messages : body.input
  const items = Array.isArray(list) ? (list as Record<string, unknown>[]) : []
  const find = (role: string) => textOf(items.find((item) => item?.role === role)?.content)
  return { systemText: find('system'), userText: find('user') }
}

function kindOf(userText: string): LlmRequestKind {
  if (userText.startsWith('【当前转写片段】')) return 'map'
  if (userText.includes('以下是分段提取的核心信息：')) return 'reduce'
  if (userText.includes('课程大纲：') && userText.includes('全局摘要与要点参考：')) return 'mindmap'
  return 'chat'
}

/** What a well-formed request must carry; the first problem found, or undefined. */
function requestProblem(record: LlmRequestRecord): string | undefined {
  if (record.method !== 'POST') return `method ${record.method} not allowed`
  if (!(record.headers['content-type'] ?? '').startsWith('application/json')) {
    return 'content-type must be application/json'
  }
  const body = record.json as Record<string, unknown> | undefined
  if (typeof body !== 'object' || body === null) return 'body is not a JSON object'
  if (typeof body.model !== 'string' || body.model === '') return 'model is required'
  if (typeof body.temperature !== 'number') return 'temperature must be a number'
  if (record.form === 'chat' && !Array.isArray(body.messages)) return 'messages is required'
  if (record.form === 'responses' && !Array.isArray(body.input)) return 'input is required'
  if (body.stream !== undefined && typeof body.stream !== 'boolean')
    return 'stream must be a boolean'
  return undefined
}

function jsonReply(status: number, json: unknown): LlmReply {
  return { status, contentType: 'application/json', body: JSON.stringify(json) }
}

function errorReply(status: number, message: string, type: string): LlmReply {
  return jsonReply(status, { error: { message, type, code: type } })
}

/** A one-shot chat-completions answer holding `content`. */
export function chatCompletionAnswer(content: string): LlmReply {
  return jsonReply(200, {
    id: 'chatcmpl-fake',
    object: 'chat.completion',
    created: 1_700_000_000,
    model: 'deepseek-chat',
    choices: [
      { index: 0, message: { role: 'assistant', content }, logprobs: null, finish_reason: 'stop' },
    ],
    usage: { prompt_tokens: 10, completion_tokens: 10, total_tokens: 20 },
  })
}

/** A one-shot responses answer: a reasoning item, then the message with `content`. */
export function responsesAnswer(content: string): LlmReply {
  return jsonReply(200, {
    id: 'resp_fake',
    object: 'response',
    created_at: 1_700_000_000,
    status: 'completed',
    model: 'doubao-seed',
    output: [
      { type: 'reasoning', id: 'rs_fake', summary: [], status: 'completed' },
      {
        type: 'message',
        id: 'msg_fake',
        role: 'assistant',
        status: 'completed',
        content: [{ type: 'output_text', text: content, annotations: [] }],
      },
    ],
  })
}

/** Server-sent events: each entry is one event's lines; events end with a blank line. */
export function sseBody(events: string[]): string {
  return events.map((event) => `${event}\n\n`).join('')
}

/** A chat-completions stream: reasoning deltas (DeepSeek style), content deltas, then "[DONE]". */
export function chatStreamEvents(
  deltas: string[],
  options: { reasoning?: string[]; done?: boolean } = {},
): string[] {
  const chunk = (delta: Record<string, unknown>, finish: string | null = null) =>
    `data: ${JSON.stringify({
      id: 'chatcmpl-fake',
      object: 'chat.completion.chunk',
      created: 1_700_000_000,
      model: 'deepseek-chat',
      choices: [{ index: 0, delta, logprobs: null, finish_reason: finish }],
    })}`
  const events = [chunk({ role: 'assistant', content: '' })]
  for (const text of options.reasoning ?? [])
    events.push(chunk({ content: null, reasoning_content: text }))
  for (const text of deltas) events.push(chunk({ content: text }))
  events.push(chunk({}, 'stop'))
  if (options.done !== false) events.push('data: [DONE]')
  return events
}

/** A responses stream with "event:" lines: reasoning summary deltas, text deltas, completion. */
export function responsesStreamEvents(
  deltas: string[],
  options: { reasoning?: string[]; done?: boolean } = {},
): string[] {
  const event = (type: string, fields: Record<string, unknown>) =>
    `event: ${type}\ndata: ${JSON.stringify({ type, ...fields })}`
  const text = deltas.join('')
  const events = [
    event('response.created', { response: { id: 'resp_fake', status: 'in_progress' } }),
  ]
  for (const delta of options.reasoning ?? []) {
    events.push(
      event('response.reasoning_summary_text.delta', {
        item_id: 'rs_fake',
        output_index: 0,
        summary_index: 0,
        delta,
      }),
    )
  }
  for (const delta of deltas) {
    events.push(
      event('response.output_text.delta', {
        item_id: 'msg_fake',
        output_index: 1,
        content_index: 0,
        delta,
      }),
    )
  }
  events.push(
    event('response.output_text.done', {
      item_id: 'msg_fake',
      output_index: 1,
      content_index: 0,
      text,
    }),
  )
  events.push(
    event('response.completed', {
      response: {
        id: 'resp_fake',
        status: 'completed',
        output: [{ type: 'message', content: [{ type: 'output_text', text }] }],
      },
    }),
  )
  if (options.done) events.push('data: [DONE]')
  return events
}

/** An event-stream reply. */
export function streamReply(events: string[], delivery: Omit<LlmReply, 'body'> = {}): LlmReply {
  return {
    status: 200,
    contentType: 'text/event-stream; charset=utf-8',
    body: sseBody(events),
    ...delivery,
  }
}

/** The byte offset one byte into the first occurrence of `character` (a multi-byte character). */
export function offsetInside(body: string, character: string): number {
  const index = body.indexOf(character)
  if (index < 0) throw new Error(`${character} is not in the body`)
  return Buffer.byteLength(body.slice(0, index)) + 1
}

function styled(json: unknown, style: JsonStyle): string {
  const compact = JSON.stringify(json)
  switch (style) {
    case 'plain':
      return compact
    case 'fenced':
      return `\`\`\`json\n${JSON.stringify(json, null, 2)}\n\`\`\``
    case 'trailingComma':
      return JSON.stringify(json, null, 2).replace(/\n(\s*)([}\]])/g, ',\n$1$2')
    case 'broken':
      // A missing comma between two members: the braces are there, the syntax is not.
      return compact.replace('","', '" "').replace('],"', '] "')
    case 'prose':
      return '抱歉，我无法按要求输出结构化结果。'
  }
}

const pause = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms))

function clock(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds))
  const pad = (value: number) => String(value).padStart(2, '0')
  return `${pad(Math.floor(whole / 3600))}:${pad(Math.floor((whole % 3600) / 60))}:${pad(whole % 60)}`
}

function mapAnswer(userText: string): unknown {
  const chunkText = userText.split('\n')[1] ?? ''
  const times = [...chunkText.matchAll(/\[(\d+)s-(\d+)s\] /g)]
  const first = times[0]?.[1] ?? '0'
  const last = times[times.length - 1]?.[2] ?? '0'
  const words = chunkText
    .split(/\[\d+s-\d+s\] /)
    .map((text) => text.trim())
    .filter((text) => text !== '')
  return {
    summary: `第 ${first}s 到 ${last}s 的讲解：${(words[0] ?? '').slice(0, 20)}`,
    keyPoints: words.slice(0, 2).map((text) => text.slice(0, 16)),
    keywords: ['课程', `片段${first}`],
  }
}

function reduceAnswer(userText: string): unknown {
  const blocks = [...userText.matchAll(/\[片段 ([\d.]+)s - ([\d.]+)s\]\n摘要: (.*)/g)]
  const chapters = blocks.map((block, index) => ({
    time: clock(Number(block[1])),
    title: `第 ${index + 1} 部分`,
    details: [{ time: clock(Number(block[1])), content: block[3] ?? '', subDetails: ['补充说明'] }],
  }))
  while (chapters.length < 3) {
    chapters.push({ time: '00:00:00', title: `补充章节 ${chapters.length + 1}`, details: [] })
  }
  return { outline: chapters, globalSummary: `  本课程共 ${blocks.length} 段内容。  ` }
}

function mindmapAnswer(userText: string): unknown {
  const titles = [...userText.matchAll(/"title": "([^"]*)"/g)].map((match) => match[1] ?? '')
  const nodes = [{ id: 'root', label: '课程', parentId: null as string | null }]
  titles.forEach((title, index) =>
    nodes.push({ id: `c${index + 1}`, label: title, parentId: 'root' }),
  )
  return { mindmap: { nodes, edges: [{ source: 'root', target: 'c1' }] } }
}

export async function startLlmFake(): Promise<LlmFake> {
  const queue: LlmReply[] = []
  let handler: LlmHandler | undefined
  let mapCount = 0
  const requests: LlmRequestRecord[] = []

  const fake = {
    origin: '',
    requests,
    pipeline: { map: 'plain', reduce: 'plain', mindmap: 'plain' } as PipelineBehaviour,
    apiKey: undefined as string | undefined,
    chatAnswer: '你好，这是流式回答。',
    chatReasoning: '先想一想。',
    enqueue: (...replies: LlmReply[]) => void queue.push(...replies),
    setHandler: (next: LlmHandler | undefined) => void (handler = next),
    reset() {
      queue.length = 0
      handler = undefined
      mapCount = 0
      requests.length = 0
      fake.pipeline = { map: 'plain', reduce: 'plain', mindmap: 'plain' }
      fake.apiKey = undefined
      fake.chatAnswer = '你好，这是流式回答。'
      fake.chatReasoning = '先想一想。'
    },
    close: () =>
      new Promise<void>((resolve) => {
        server.close(() => resolve())
        // Streams held open on purpose must not keep the fake alive.
        server.closeAllConnections()
      }),
  }

  function automatic(record: LlmRequestRecord): LlmReply {
    const answerIn = record.form === 'chat' ? chatCompletionAnswer : responsesAnswer
    if (record.kind === 'chat' || record.stream) {
      const deltas = Array.from(fake.chatAnswer.match(/.{1,4}/gsu) ?? [])
      return record.form === 'chat'
        ? streamReply(chatStreamEvents(deltas, { reasoning: [fake.chatReasoning] }))
        : streamReply(responsesStreamEvents(deltas, { reasoning: [fake.chatReasoning] }))
    }
    if (record.kind === 'map') {
      mapCount += 1
      if (fake.pipeline.failMapAt === mapCount) {
        return fake.pipeline.failure ?? errorReply(500, 'internal error', 'server_error')
      }
      return answerIn(styled(mapAnswer(record.userText), fake.pipeline.map))
    }
    if (record.kind === 'reduce')
      return answerIn(styled(reduceAnswer(record.userText), fake.pipeline.reduce))
    return answerIn(styled(mindmapAnswer(record.userText), fake.pipeline.mindmap))
  }

  function choose(record: LlmRequestRecord): LlmReply {
    if (fake.apiKey !== undefined && record.headers.authorization !== `Bearer ${fake.apiKey}`) {
      return errorReply(
        401,
        'Authentication Fails, Your api key is invalid',
        'authentication_error',
      )
    }
    const problem = requestProblem(record)
    if (problem) return errorReply(400, problem, 'invalid_request_error')
    return queue.shift() ?? handler?.(record) ?? automatic(record)
  }

  async function send(response: ServerResponse, reply: LlmReply) {
    const bytes = Buffer.isBuffer(reply.body) ? reply.body : Buffer.from(reply.body)
    const cuts = [...(reply.splitAt ?? [])]
      .filter((at) => at > 0 && at < bytes.length)
      .sort((a, b) => a - b)
    const bounds = [0, ...cuts, bytes.length]
    response.writeHead(reply.status ?? 200, {
      'Content-Type': reply.contentType ?? 'text/plain; charset=utf-8',
      'Cache-Control': 'no-cache',
    })
    response.flushHeaders()
    const pieces = bounds.length - 1
    const written = Math.min(pieces, reply.resetAfterPieces ?? pieces)
    for (let index = 0; index < written; index++) {
      if (index > 0) {
        await pause(reply.pieceDelayMs ?? 15)
        await reply.beforePiece?.(index)
      }
      response.write(bytes.subarray(bounds[index], bounds[index + 1]))
    }
    if (reply.resetAfterPieces === undefined) {
      response.end()
      return
    }
    await pause(reply.pieceDelayMs ?? 15)
    response.socket?.resetAndDestroy()
  }

  async function handle(request: IncomingMessage, response: ServerResponse) {
    // Pages on other origins call the fake directly.
    response.setHeader('Access-Control-Allow-Origin', '*')
    if (request.method === 'OPTIONS') {
      response.writeHead(204, {
        'Access-Control-Allow-Methods': 'POST',
        'Access-Control-Allow-Headers': 'Content-Type, Authorization, Accept',
      })
      response.end()
      return
    }
    const path = (request.url ?? '/').split('?')[0] ?? '/'
    const form: LlmForm | undefined = chatPaths.has(path)
      ? 'chat'
      : responsesPaths.has(path)
        ? 'responses'
        : undefined
    const pieces: Buffer[] = []
    for await (const piece of request) pieces.push(piece as Buffer)
    if (!form) {
      await send(response, errorReply(404, `no route for ${path}`, 'not_found'))
      return
    }
    const body = Buffer.concat(pieces).toString('utf8')
    let json: unknown
    try {
      json = JSON.parse(body)
    } catch {
      json = undefined
    }
    const headers: Record<string, string> = {}
    for (const [name, value] of Object.entries(request.headers)) {
      headers[name] = Array.isArray(value) ? value.join(', ') : (value ?? '')
    }
    const texts = promptTexts(form, json)
    const record: LlmRequestRecord = {
      method: request.method ?? '',
      path,
      headers,
      body,
      json,
      form,
      kind: kindOf(texts.userText),
      stream: (json as { stream?: unknown } | undefined)?.stream === true,
      ...texts,
    }
    requests.push(record)
    await send(response, choose(record))
  }

  const server: Server = createServer((request, response) => {
    handle(request, response).catch((error: unknown) => {
      console.error('llm fake failed:', error)
      response.destroy()
    })
  })
  // The server never closes an idle kept-alive connection itself: closing one just as a client
  // reuses it for the next request fails that request ("fetch failed") on a busy machine.
  server.keepAliveTimeout = 0
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve))
  fake.origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`
  return fake
}
