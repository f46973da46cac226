// Serves the built harness on 127.0.0.1 and stands in for the development service behind the
// page's relative speech URLs: /api/volc-asr/{submit,query} are forwarded to the speech fake's
// service paths with the page's headers in their order and the body unchanged.
import { readFile } from 'node:fs/promises'
import {
  createServer,
  request,
  type IncomingMessage,
  type Server,
  type ServerResponse,
} from 'node:http'
import type { AddressInfo } from 'node:net'
import { extname, join, normalize } from 'node:path'

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.wasm': 'application/wasm',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
}

const FORWARDED: Record<string, string> = {
  '/api/volc-asr/submit': '/api/v3/auc/bigmodel/submit',
  '/api/volc-asr/query': '/api/v3/auc/bigmodel/query',
}

export class HarnessServer {
  private server: Server

  constructor(
    private root: string,
    private speechOrigin: string,
  ) {
    this.server = createServer((req, res) => {
      this.handle(req, res).catch((error: unknown) => res.writeHead(500).end(String(error)))
    })
  }

  async start(): Promise<void> {
    await new Promise<void>((resolve) => this.server.listen(0, '127.0.0.1', resolve))
  }

  async stop(): Promise<void> {
    this.server.closeAllConnections()
    await new Promise<void>((resolve) => this.server.close(() => resolve()))
  }

  get origin(): string {
    return `http://127.0.0.1:${(this.server.address() as AddressInfo).port}`
  }

  private async handle(req: IncomingMessage, res: ServerResponse): Promise<void> {
    const path = decodeURIComponent((req.url ?? '/').split('?')[0] ?? '/')
    const target = FORWARDED[path]
    if (target) return this.forward(req, res, target)
    const file = normalize(join(this.root, path))
    if (!file.startsWith(this.root)) return void res.writeHead(403).end()
    try {
      const body = await readFile(file)
      res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream' })
      res.end(body)
    } catch {
      res.writeHead(404).end('not found')
    }
  }

  private forward(req: IncomingMessage, res: ServerResponse, target: string): void {
    const upstreamUrl = new URL(target, this.speechOrigin)
    // Raw header lists go out as they are: Host is set here, the rest keeps the page's order.
    const headers: [string, string][] = [['Host', upstreamUrl.host]]
    for (let i = 0; i < req.rawHeaders.length; i += 2) {
      const name = req.rawHeaders[i]!
      if (!['host', 'connection', 'origin', 'referer'].includes(name.toLowerCase())) {
        headers.push([name, req.rawHeaders[i + 1]!])
      }
    }
    const upstream = request(
      new URL(target, this.speechOrigin),
      { method: req.method, headers: headers.flat() },
      (answer) => {
        res.writeHead(answer.statusCode ?? 502, answer.headers)
        answer.pipe(res)
      },
    )
    upstream.on('error', (error) => res.writeHead(502).end(String(error)))
    req.pipe(upstream)
  }
}
