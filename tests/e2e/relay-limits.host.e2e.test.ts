// What the relays of the real host hold and when they let go: answers counted as the text the host
// keeps until the page has it, calls ended only when no byte moves either way, the old page's calls
// ended by a reload, and a start that an OPENSSL_CONF naming a FIFO cannot hold up.
import { execFileSync } from 'node:child_process'
import { closeSync, constants, mkdtempSync, openSync, rmSync, writeFileSync } from 'node:fs'
import { createServer as createHttpServer, type Server as HttpServer } from 'node:http'
import { createServer, type AddressInfo, type Server, type Socket } from 'node:net'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { invoke, until } from './harness/bridgeCall'
import { HostSession } from './harness/host'
import { statusKb } from './harness/processes'

const MiB = 2 ** 20
const heldAtOnce = 'request failed: the answers held at once would pass 256 MiB'

/** A loopback TCP server on port 0 whose connections `serve` scripts byte by byte. */
class ScriptedUpstream {
  readonly sockets = new Set<Socket>()
  /** Connections closed so far, by either side. */
  closed = 0
  private readonly server: Server

  constructor(serve: (socket: Socket, request: string) => void) {
    this.server = createServer((socket) => {
      this.sockets.add(socket)
      socket.on('close', () => {
        this.sockets.delete(socket)
        this.closed++
      })
      socket.on('error', () => undefined)
      let head = ''
      const onData = (data: Buffer) => {
        head += data.toString('latin1')
        if (!head.includes('\r\n\r\n')) return
        socket.off('data', onData)
        serve(socket, head)
      }
      socket.on('data', onData)
    })
  }

  async start() {
    await new Promise<void>((resolve) => this.server.listen(0, '127.0.0.1', resolve))
  }

  get origin() {
    return `http://127.0.0.1:${(this.server.address() as AddressInfo).port}`
  }

  async stop() {
    for (const socket of this.sockets) socket.destroy()
    await new Promise<void>((resolve) => this.server.close(() => resolve()))
  }
}

/** An HTTP server on loopback that reads each request whole and answers `{}` with its length. */
function echoLength(): HttpServer {
  return createHttpServer((request, response) => {
    let length = 0
    request.on('data', (piece: Buffer) => (length += piece.length))
    request.on('end', () => {
      response.setHeader('Content-Type', 'application/json')
      response.end(JSON.stringify({ received: length }))
    })
  })
}

const listen = async (server: HttpServer) => {
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve))
  return `http://127.0.0.1:${(server.address() as AddressInfo).port}`
}
const close = (server: HttpServer) =>
  new Promise<void>((resolve) => {
    server.closeAllConnections()
    server.close(() => resolve())
  })

describe('answers counted as the text the host holds', () => {
  // 40 MiB of byte 0x01: 240 MiB as the answer's text, so one fits in 256 MiB and two do not. A
  // request with the body "small" gets 3 MiB (18 MiB of text), which fits beside anything but one
  // answer still held.
  const answers = createHttpServer((request, response) => {
    let body = ''
    request.on('data', (piece: Buffer) => (body += piece.toString()))
    request.on('end', () => {
      response.setHeader('Content-Type', 'text/plain')
      response.end(Buffer.alloc((body === 'small' ? 3 : 40) * MiB, 1))
    })
  })
  let host: HostSession
  let pid = 0

  beforeAll(async () => {
    const origin = await listen(answers)
    host = await HostSession.start({ env: { ORVANTA_ASR_ORIGIN: origin } })
    pid = host.hostPid()
  })

  afterAll(async () => {
    await host?.stop()
    await close(answers)
  })

  it('fails the parallel answers that would pass the bound and keeps the host under it', async () => {
    const idle = statusKb(pid, 'VmRSS') / 1024
    // The peak from here on.
    writeFileSync(`/proc/${pid}/clear_refs`, '5')
    const outcomes = await host.session.run<unknown[]>(
      `async () => {
        const payload = { endpoint: 'submit', headers: {}, body: '{}' }
        const one = () => window.__ORVANTA_HOST__.invoke('proxy_volc_asr', { payload }).then(
          (answer) => ({
            status: answer.status,
            length: answer.body.length,
            controls: /^\\u0001*$/.test(answer.body),
          }),
          (error) => ({ rejected: error }),
        )
        return Promise.all([one(), one(), one(), one()])
      }`,
    )
    const peak = statusKb(pid, 'VmHWM') / 1024
    const answered = outcomes.filter((one) => !JSON.stringify(one).includes('rejected'))
    const refused = outcomes.filter((one) => JSON.stringify(one).includes('rejected'))
    expect(answered.length).toBeGreaterThan(0)
    expect(refused.length).toBeGreaterThan(0)
    for (const one of answered)
      expect(one).toEqual({ status: 200, length: 40 * MiB, controls: true })
    for (const one of refused) expect(one).toEqual({ rejected: heldAtOnce })
    // At most one answer's text (240 MiB) with the copies made of it as it goes to the page, and
    // what another may hold beside it: never the four answers' texts at once.
    expect(peak - idle, `peak ${peak} MiB, idle ${idle} MiB`).toBeLessThan(4 * 240)
    // Given back once the page has it: nothing is held any more.
    const after = (await invoke(host, 'proxy_volc_asr', {
      payload: { endpoint: 'submit', headers: {}, body: 'small' },
    })) as { status?: number; body?: string }
    expect(after.body?.length ?? after).toBe(3 * MiB)
  })
})

describe('the stall: no byte either way for the stated time', () => {
  const stall = 3
  // Answers at once with its head, then a byte of its body every 1.5 s: alive, though slower on
  // average than a byte a second.
  const trickling = new ScriptedUpstream((socket) => {
    const body = 'keepalive'
    socket.write(
      `HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: ${body.length}\r\n\r\n`,
    )
    let sent = 0
    const timer = setInterval(() => {
      if (socket.destroyed) return clearInterval(timer)
      socket.write(body[sent++]!)
      if (sent === body.length) {
        clearInterval(timer)
        socket.end()
      }
    }, 1500)
  })
  // Reads the request and never answers.
  const silent = new ScriptedUpstream(() => undefined)
  let host: HostSession

  beforeAll(async () => {
    await Promise.all([trickling.start(), silent.start()])
    host = await HostSession.start({
      env: {
        ORVANTA_LLM_CHAT_ORIGIN: trickling.origin,
        ORVANTA_LLM_RESPONSES_ORIGIN: silent.origin,
        ORVANTA_TEST_RELAY_STALL_SECONDS: String(stall),
      },
    })
  })

  afterAll(async () => {
    await host?.stop()
    await Promise.all([trickling.stop(), silent.stop()])
  })

  it.each([
    {
      name: 'a trickle of a byte every 1.5 s completes',
      apiUrl: '/api/llm/chat/completions',
      outcome: { status: 200, body: 'keepalive' },
    },
    {
      name: 'a silent upstream ends with what happened',
      apiUrl: '/api/llm/responses',
      outcome: {
        rejected: `request failed: the upstream took and sent nothing for ${stall} seconds`,
      },
    },
  ])('$name', async ({ apiUrl, outcome }) => {
    const answer = (await invoke(host, 'proxy_llm', {
      payload: { apiUrl, headers: {}, body: '{}' },
    })) as Record<string, unknown>
    expect('rejected' in answer ? answer : { status: answer.status, body: answer.body }).toEqual(
      outcome,
    )
  })
})

describe('a reload ends the old page’s calls', () => {
  // Takes the request's head and then reads nothing: the bodies stay in the host.
  const unreading = new ScriptedUpstream((socket) => socket.pause())
  const echo = echoLength()
  let host: HostSession

  /** An uploaded relay body of `mebibytes` ASCII bytes, made in the page; its id. */
  const uploadBody = (mebibytes: number) =>
    host.session.run<string>(
      `async (mebibytes) => {
        const { id, url } = await window.__ORVANTA_HOST__.invoke('open_relay_body', {})
        const piece = 'x'.repeat(${MiB})
        for (let left = mebibytes; left > 0; left -= 8) {
          await window.__ORVANTA_HOST__.invoke('upload_piece', {
            url,
            text: piece.repeat(Math.min(left, 8)),
            last: left <= 8,
          })
        }
        return id
      }`,
      mebibytes,
    )

  beforeAll(async () => {
    await unreading.start()
    host = await HostSession.start({
      env: {
        ORVANTA_LLM_CHAT_ORIGIN: unreading.origin,
        ORVANTA_LLM_RESPONSES_ORIGIN: await listen(echo),
      },
    })
  })

  afterAll(async () => {
    await host?.stop()
    await unreading.stop()
    await close(echo)
  })

  it('frees their bodies, sends the new page none of their events, and its large call works', async () => {
    // Four streams with bodies of 63 MiB: 252 MiB of the 256 MiB the bodies share.
    for (let i = 0; i < 4; i++) {
      const bodyUpload = await uploadBody(63)
      await invoke(host, 'start_proxy_llm_stream', {
        requestId: `old-${i}`,
        payload: { apiUrl: '/api/llm/chat/completions', headers: {}, body: '' },
        bodyUpload,
      })
    }
    await until('four streams at the upstream', () => unreading.sockets.size === 4)
    const refused = await invoke(host, 'proxy_llm', {
      payload: { apiUrl: '/api/llm/responses', headers: {}, body: 'x'.repeat(8 * MiB) },
    })
    expect(refused).toEqual({
      rejected: 'request failed: the relay bodies held at once would pass 256 MiB',
    })

    await host.reloadWith('location.reload()')
    await host.session.run(
      `async () => {
        const heard = (window.__heard = [])
        const bridge = window.__ORVANTA_HOST__
        for (const name of ['llm_stream_chunk', 'llm_stream_error', 'llm_stream_done'])
          await bridge.listen(name, (e) => heard.push(name + ' ' + e.payload.requestId))
      }`,
    )
    const answer = (await invoke(host, 'proxy_llm', {
      payload: { apiUrl: '/api/llm/responses', headers: {}, body: 'x'.repeat(8 * MiB) },
    })) as { status: number; body: string }
    expect({ status: answer.status, body: answer.body }).toEqual({
      status: 200,
      body: JSON.stringify({ received: 8 * MiB }),
    })
    // Read on now, the old calls show their end: a call still running would send on and wait.
    for (const socket of unreading.sockets) socket.resume()
    await until('the old streams to be closed', () => unreading.closed === 4)
    expect(await host.session.run(`() => window.__heard`)).toEqual([])
  })
})

describe('a start that OpenSSL could be made to wait on', () => {
  const dir = mkdtempSync(join(tmpdir(), 'orvanta-openssl-conf-'))
  const fifo = join(dir, 'openssl.cnf')
  let host: HostSession | undefined

  beforeAll(() => execFileSync('mkfifo', [fifo]))

  afterAll(async () => {
    await host?.stop()
    // A host left waiting on the FIFO's other end gets it, and an end of file, so it does not linger.
    try {
      closeSync(openSync(fifo, constants.O_WRONLY | constants.O_NONBLOCK))
    } catch {
      // nobody is waiting on it
    }
    rmSync(dir, { recursive: true, force: true })
  })

  it('shows the window when OPENSSL_CONF names a FIFO, and says it went on without it', async () => {
    host = await HostSession.start({ env: { OPENSSL_CONF: fifo }, captureOutput: true })
    expect(await invoke(host, 'open_relay_body', {})).toHaveProperty('url')
    expect(host.output().toString()).toContain(
      `OpenSSL configuration not read from ${fifo}: not a regular file; going on without it`,
    )
  })
})
