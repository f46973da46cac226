// fetch for Node-side test clients that must reach the fakes under their real host names: every
// name resolves to 127.0.0.1, and only the given test CA is trusted (verification stays on).
import { request as httpRequest } from 'node:http'
import { request as httpsRequest, type RequestOptions } from 'node:https'
import type { LookupAddress } from 'node:dns'

type LookupCallback = (
  error: NodeJS.ErrnoException | null,
  address: string | LookupAddress[],
  family?: number,
) => void

function loopbackLookup(_host: string, options: { all?: boolean }, callback: LookupCallback) {
  if (options.all) callback(null, [{ address: '127.0.0.1', family: 4 }])
  else callback(null, '127.0.0.1', 4)
}

async function bodyBytes(body: BodyInit | null | undefined): Promise<Buffer | undefined> {
  if (body === null || body === undefined) return undefined
  if (typeof body === 'string') return Buffer.from(body)
  if (body instanceof ArrayBuffer) return Buffer.from(body)
  if (ArrayBuffer.isView(body)) return Buffer.from(body.buffer, body.byteOffset, body.byteLength)
  if (typeof (body as Blob).arrayBuffer === 'function') {
    return Buffer.from(await (body as Blob).arrayBuffer())
  }
  throw new Error('loopbackFetch: unsupported body type')
}

/** A fetch that connects every URL to 127.0.0.1 and trusts only `ca` for HTTPS. */
export function loopbackFetch(ca: string): typeof fetch {
  return async (input, init = {}) => {
    const url = new URL(input instanceof Request ? input.url : String(input))
    const body = await bodyBytes(init.body)
    const headers: Record<string, string> = {}
    new Headers(init.headers).forEach((value, name) => (headers[name] = value))
    if (body) headers['content-length'] = String(body.length)
    const options: RequestOptions = {
      method: init.method ?? 'GET',
      hostname: url.hostname,
      port: url.port || undefined,
      path: `${url.pathname}${url.search}`,
      headers,
      lookup: loopbackLookup as RequestOptions['lookup'],
    }
    const send = url.protocol === 'https:' ? httpsRequest : httpRequest
    if (url.protocol === 'https:') Object.assign(options, { ca, servername: url.hostname })
    return new Promise<Response>((resolve, reject) => {
      const req = send(options, (res) => {
        const chunks: Buffer[] = []
        res.on('data', (chunk: Buffer) => chunks.push(chunk))
        res.on('error', reject)
        res.on('end', () => {
          const responseHeaders = new Headers()
          for (const [name, value] of Object.entries(res.headers)) {
            if (value !== undefined) responseHeaders.set(name, String(value))
          }
          const status = res.statusCode ?? 500
          const hasBody = status !== 204 && status !== 304
          resolve(
            new Response(hasBody ? Buffer.concat(chunks) : null, {
              status,
              headers: responseHeaders,
            }),
          )
        })
      })
      req.on('error', (error) => reject(new TypeError('fetch failed', { cause: error })))
      req.end(body)
    })
  }
}
