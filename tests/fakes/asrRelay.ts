// Stand-in for the host's bridge in page unit tests, where no host runs: `proxy_volc_asr` POSTs
// the page's body unchanged, with the page's headers in the page's order, to the speech fake and
// answers like the host ({status, headers with lower-case names, body}); its failures reject with
// plain text, as the host's do.
import { request } from 'node:http'

export interface TestBridge {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>
  listen(): Promise<() => void>
  calls: { endpoint: string; headers: Record<string, string>; body: string }[]
}

const PATHS: Record<string, string> = {
  submit: '/api/v3/auc/bigmodel/submit',
  query: '/api/v3/auc/bigmodel/query',
}

function post(url: URL, headers: Record<string, string>, body: string) {
  return new Promise<{ status: number; headers: Record<string, string>; body: string }>(
    (resolve, reject) => {
      const req = request(url, { method: 'POST', headers }, (res) => {
        const chunks: Buffer[] = []
        res.on('data', (chunk: Buffer) => chunks.push(chunk))
        res.on('end', () => {
          const answerHeaders: Record<string, string> = {}
          for (let i = 0; i < res.rawHeaders.length; i += 2) {
            answerHeaders[res.rawHeaders[i]!.toLowerCase()] = res.rawHeaders[i + 1]!
          }
          resolve({
            status: res.statusCode ?? 0,
            headers: answerHeaders,
            body: Buffer.concat(chunks).toString('utf8'),
          })
        })
      })
      req.on('error', (error) => reject(`request failed: ${error.message}`))
      req.end(body)
    },
  )
}

/** A bridge whose `proxy_volc_asr` reaches the speech service at `origin`. */
export function asrRelayBridge(origin: string): TestBridge {
  const calls: TestBridge['calls'] = []
  return {
    calls,
    listen: () => Promise.resolve(() => undefined),
    async invoke(name, args = {}) {
      if (name !== 'proxy_volc_asr') throw `Command ${name} not found`
      const payload = args.payload as {
        endpoint: string
        headers: Record<string, string>
        body: string
      }
      calls.push(payload)
      const path = PATHS[payload.endpoint.trim().toLowerCase()]
      if (!path) throw 'invalid endpoint'
      return post(new URL(path, origin), payload.headers, payload.body)
    },
  }
}
