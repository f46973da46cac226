// The loopback model upstream of the relay benchmark, serving the host's relays and the direct
// libcurl client alike, over plain HTTP or TLS. The request body says what to do:
//   {"bench":"once"}                                       a small chat-completion answer at once
//   {"bench":"stream","id":..,"pieces":N,"intervalMs":T}   N server-sent events about T ms apart
// and for the memory cases the header X-Bench does, so the body can be anything:
//   X-Bench: sink            reads the body (counted in `sunk`), answers a small JSON
//   X-Bench: answer-N        answers N bytes of JSON text at once
//   X-Bench: stream-N        answers N bytes of server-sent events as fast as they are read
// It notes the time of everything it does: when a one-shot request had fully arrived and when its
// answer was about to be written, and when each stream piece was written.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http'
import { createServer as createTlsServer } from 'node:https'
import type { AddressInfo } from 'node:net'

/** One one-shot exchange, in microseconds since the epoch. */
export interface OnceRecord {
  /** The whole request had arrived. */
  received: number
  /** Just before the answer was written. */
  answering: number
}

/** Microseconds since the epoch, with the fraction the monotonic clock gives. */
export function wallMicros(): number {
  return (performance.timeOrigin + performance.now()) * 1000
}

const onceAnswer = JSON.stringify({
  id: 'chatcmpl-bench',
  object: 'chat.completion',
  created: 1_700_000_000,
  model: 'deepseek-chat',
  choices: [
    {
      index: 0,
      message: {
        role: 'assistant',
        content: '{"summary":"卷积的定义","keyPoints":["翻转","平移"]}',
      },
      finish_reason: 'stop',
    },
  ],
  usage: { prompt_tokens: 120, completion_tokens: 24, total_tokens: 144 },
})

/** The event that carries piece `seq` of stream `id`. */
export function streamPiece(id: string, seq: number): string {
  const delta = { content: `第${seq}段：卷积满足交换律` }
  return `data: ${JSON.stringify({ id, seq, choices: [{ index: 0, delta }] })}\n\n`
}

const pause = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms))

const MiB = 1024 * 1024

/** `bytes` of the given text, written a MiB at a time as fast as the peer reads them. */
async function writeRepeated(response: ServerResponse, text: string, bytes: number) {
  const piece = Buffer.from(text.repeat(Math.ceil(MiB / Buffer.byteLength(text))))
  for (let left = bytes; left > 0; left -= piece.length) {
    const part = left >= piece.length ? piece : piece.subarray(0, left)
    if (!response.write(part)) await new Promise((resolve) => response.once('drain', resolve))
  }
  response.end()
}

export class BenchUpstream {
  /** One-shot exchanges in arrival order; the runner cuts them into phases. */
  readonly once: OnceRecord[] = []
  /** Per stream id: the write time of each piece, by sequence number. */
  readonly writes = new Map<string, number[]>()
  /** Per stream id: the whole body as written. */
  readonly bodies = new Map<string, string>()
  openStreams = 0
  peakOpenStreams = 0
  /** Bytes of the bodies the sink read. */
  sunk = 0
  private readonly server: Server

  /** Over TLS with this key and certificate (named `host`), else plain HTTP on 127.0.0.1. */
  constructor(private readonly tls?: { key: string; cert: string; host: string }) {
    const serve = (request: IncomingMessage, response: ServerResponse) => {
      this.handle(request, response).catch((error: unknown) => {
        console.error('bench upstream failed:', error)
        response.destroy()
      })
    }
    this.server = (tls ? createTlsServer(tls, serve) : createServer(serve)) as Server
  }

  async start(): Promise<void> {
    await new Promise<void>((resolve) => this.server.listen(0, '127.0.0.1', resolve))
  }

  get url(): string {
    const port = (this.server.address() as AddressInfo).port
    return this.tls
      ? `https://${this.tls.host}:${port}/v1/chat/completions`
      : `http://127.0.0.1:${port}/v1/chat/completions`
  }

  get origin(): string {
    return new URL(this.url).origin
  }

  async stop(): Promise<void> {
    this.server.closeAllConnections()
    await new Promise<void>((resolve) => this.server.close(() => resolve()))
  }

  private async handle(request: IncomingMessage, response: ServerResponse) {
    const order = String(request.headers['x-bench'] ?? '')
    if (order) return this.bulk(order, request, response)
    const pieces: Buffer[] = []
    for await (const piece of request) pieces.push(piece as Buffer)
    const received = wallMicros()
    const command = JSON.parse(Buffer.concat(pieces).toString('utf8')) as {
      bench: string
      id?: string
      pieces?: number
      intervalMs?: number
    }
    if (command.bench === 'once') {
      this.once.push({ received, answering: wallMicros() })
      response.writeHead(200, { 'Content-Type': 'application/json' })
      response.end(onceAnswer)
      return
    }
    const id = command.id ?? ''
    const times: number[] = []
    let body = ''
    this.writes.set(id, times)
    this.openStreams += 1
    this.peakOpenStreams = Math.max(this.peakOpenStreams, this.openStreams)
    response.writeHead(200, { 'Content-Type': 'text/event-stream; charset=utf-8' })
    response.flushHeaders()
    for (let seq = 0; seq < (command.pieces ?? 0); seq++) {
      await pause(command.intervalMs ?? 5)
      const piece = streamPiece(id, seq)
      times.push(wallMicros())
      response.write(piece)
      body += piece
    }
    await pause(command.intervalMs ?? 5)
    response.end('data: [DONE]\n\n')
    this.bodies.set(id, `${body}data: [DONE]\n\n`)
    this.openStreams -= 1
  }

  private async bulk(order: string, request: IncomingMessage, response: ServerResponse) {
    for await (const piece of request) this.sunk += (piece as Buffer).length
    const [kind, size] = order.split('-')
    const bytes = Number(size ?? 0)
    if (kind === 'answer') {
      response.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': bytes })
      return writeRepeated(response, '{"text":"同学们好，今天讲卷积 ∫ f(τ)g(t−τ)dτ"}\n', bytes)
    }
    if (kind === 'stream') {
      response.writeHead(200, { 'Content-Type': 'text/event-stream' })
      const event = `data: ${JSON.stringify({ choices: [{ delta: { content: '卷积满足交换律。' } }] })}\n\n`
      return writeRepeated(response, event, bytes)
    }
    response.writeHead(200, { 'Content-Type': 'application/json' }).end('{"ok":true}')
  }
}
