// The relays trust the system's root authorities as the host read them at start: an upstream whose
// authority was added to the system's bundle after the host was built (a company's TLS proxy, say)
// is reached over TLS, one from an authority nobody added is refused before anything is sent. The
// system's bundle is the file SSL_CERT_FILE names, as OpenSSL reads it; here it is Debian's with
// the test authority added, so the real one stays as it is.
import { readFileSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { createServer, type Server } from 'node:https'
import type { AddressInfo } from 'node:net'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { createTestTls } from '../fakes/tosTls'
import { bridgeCall } from './harness/bridgeCall'
import { HostSession } from './harness/host'

let host: HostSession
let work: string
let added: Server
let unknown: Server
const seen: string[] = []

const call = (name: string, args: Record<string, unknown>) => bridgeCall(host, name, args)

function upstream(tls: { key: string; cert: string }): Promise<Server> {
  const server = createServer(tls, (request, response) => {
    seen.push(request.url ?? '')
    request.resume()
    request.on('end', () => response.writeHead(200).end('{"trusted":true}'))
  })
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)))
}

const port = (server: Server) => (server.address() as AddressInfo).port

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), 'orvanta-e2e-trust-'))
  const company = createTestTls(['localhost'])
  const stranger = createTestTls(['localhost'])
  added = await upstream(company)
  unknown = await upstream(stranger)
  const bundle = join(work, 'ca-certificates.crt')
  writeFileSync(bundle, readFileSync('/etc/ssl/certs/ca-certificates.crt', 'utf8') + company.ca)
  host = await HostSession.start({
    env: {
      SSL_CERT_FILE: bundle,
      ORVANTA_LLM_CHAT_ORIGIN: `https://localhost:${port(added)}`,
      ORVANTA_ASR_ORIGIN: `https://localhost:${port(unknown)}`,
    },
  })
})

afterAll(async () => {
  await host?.stop()
  for (const server of [added, unknown]) server?.close()
  if (work) rmSync(work, { recursive: true, force: true })
})

describe("the relays' trust", () => {
  it('reaches an upstream whose authority the system added after the build', async () => {
    const payload = { apiUrl: '/api/llm/chat/completions', headers: {}, body: '{}' }
    expect(await call('proxy_llm', { payload })).toMatchObject({
      ok: true,
      value: { status: 200, body: '{"trusted":true}' },
    })
    expect(seen).toEqual(['/v1/chat/completions'])
  })

  it('refuses one from an authority the system does not hold, before anything is sent', async () => {
    seen.length = 0
    const payload = { endpoint: 'submit', headers: {}, body: '{}' }
    const outcome = await call('proxy_volc_asr', { payload })
    expect(outcome).toMatchObject({ ok: false })
    // Both test authorities bear the same name, so OpenSSL names the fault by the one it found.
    expect((outcome as { error: string }).error).toMatch(
      /^request failed: SSL certificate problem: (unable to get local issuer certificate|self-signed certificate in certificate chain)$/,
    )
    expect(seen).toEqual([])
  })
})
