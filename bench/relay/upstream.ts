// The loopback model upstream of the relay benchmark, serving "/v1/chat/completions" to the host's
// relays and to the direct libcurl client alike. The request body says what to do:
//   {"bench":"once"}                                       a small chat-completion answer at once
//   {"bench":"stream","id":..,"pieces":N,"intervalMs":T}   N server-sent events about T ms apart
// It notes the time of everything it does: when a one-shot request had fully arrived and when its
// answer was about to be written, and when each stream piece was written.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http'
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

export class BenchUpstream {
  /** One-shot exchanges in arrival order; the runner cuts them into phases. */
  readonly once: OnceRecord[] = []
  /** Per stream id: the write time of each piece, by sequence number. */
  readonly writes = new Map<string, number[]>()
  /** Per stream id: the whole body as written. */
  readonly bodies = new Map<string, string>()
  openStreams = 0
  peakOpenStreams = 0
  private readonly server: Server = createServer((request, response) => {
    this.handle(request, response).catch((error: unknown) => {
      console.error('bench upstream failed:', error)
      response.destroy()
    })
  })

  async start(): Promise<void> {
    await new Promise<void>((resolve) => this.server.listen(0, '127.0.0.1', resolve))
  }

  get url(): string {
    return `http://127.0.0.1:${(this.server.address() as AddressInfo).port}/v1/chat/completions`
  }

  get origin(): string {
    return new URL(this.url).origin
  }

  async stop(): Promise<void> {
    this.server.closeAllConnections()
    await new Promise<void>((resolve) => this.server.close(() => resolve()))
  }

  private async handle(request: IncomingMessage, response: ServerResponse) {
    const pieces: Buffer[] = []
    for await (const piece of request) pieces.push(piece as Buffer)
    const received = wallMicros()
    const order = JSON.parse(Buffer.concat(pieces).toString('utf8')) as {
      bench: string
      id?: string
      pieces?: number
      intervalMs?: number
    }
    if (order.bench === 'once') {
      this.once.push({ received, answering: wallMicros() })
      response.writeHead(200, { 'Content-Type': 'application/json' })
      response.end(onceAnswer)
      return
    }
    const id = order.id ?? ''
    const times: number[] = []
    let body = ''
    this.writes.set(id, times)
    this.openStreams += 1
    this.peakOpenStreams = Math.max(this.peakOpenStreams, this.openStreams)
    response.writeHead(200, { 'Content-Type': 'text/event-stream; charset=utf-8' })
    response.flushHeaders()
    for (let seq = 0; seq < (order.pieces ?? 0); seq++) {
      await pause(order.intervalMs ?? 5)
      const piece = streamPiece(id, seq)
      times.push(wallMicros())
      response.write(piece)
      body += piece
    }
    await pause(order.intervalMs ?? 5)
    response.end('data: [DONE]\n\n')
    this.bodies.set(id, `${body}data: [DONE]\n\n`)
    this.openStreams -= 1
  }
}
