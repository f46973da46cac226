// The three relay commands as the page calls them through the real host's bridge, against loopback
// upstreams named by the host's environment: the speech-service fake, the model fake, and a
// byte-level upstream that records requests exactly and answers with raw bytes.
import {
  mkdtempSync,
  readdirSync,
  readFileSync,
  readlinkSync,
  rmSync,
  writeFileSync,
} from 'node:fs'
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http'
import { createServer as createTlsServer } from 'node:https'
import type { AddressInfo } from 'node:net'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest'
import { AsrFake } from '../fakes/asrFake'
import {
  chatStreamEvents,
  offsetInside,
  sseBody,
  startLlmFake,
  streamReply,
  type LlmFake,
  type LlmReply,
} from '../fakes/llmFake'
import { createTestTls } from '../fakes/tosTls'
import { buildPageScript } from './fixtures/pageScript'
import { chunked, rawResponse, RawUpstream } from './fixtures/rawUpstream'
import { HostSession, hostBinary } from './harness/host'

const APP_KEY = 'e2e-app-key'
const ACCESS_KEY = 'e2e-access-key'

let host: HostSession
let llm: LlmFake
let asr: AsrFake
let raw: RawUpstream
let audio: Server
let audioUrl: string

type Outcome =
  { ok: true; value: unknown; keys: string[] | null } | { ok: false; error: unknown; type: string }

type StreamEvent = { event: string; keys: string[]; payload: Record<string, string> }

type Payload = { headers: Record<string, string>; body: string } & (
  { endpoint: string } | { apiUrl: string }
)

/** One command call from the page; a rejection comes back as its value and type. */
function call(name: string, args: Record<string, unknown>, on = host): Promise<Outcome> {
  return on.session.run<Outcome>(
    `(name, args) => window.__ORVANTA_HOST__.invoke(name, args).then(
      (value) => ({ ok: true, value, keys: value && typeof value === 'object' ? Object.keys(value) : null }),
      (error) => ({ ok: false, error, type: typeof error }))`,
    name,
    args,
  )
}

/**
 * Listens to the three stream events, then makes each call and collects what follows until every
 * started stream is done, and `settleMs` after that.
 */
function streamCalls(
  calls: { name: string; args: Record<string, unknown> }[],
  settleMs = 200,
  on = host,
) {
  return on.session.run<{ outcomes: Outcome[]; events: StreamEvent[] }>(
    `async (calls, settleMs) => {
      const bridge = window.__ORVANTA_HOST__
      const events = []
      const names = ['llm_stream_chunk', 'llm_stream_error', 'llm_stream_done']
      const stops = await Promise.all(names.map((event) =>
        bridge.listen(event, (e) => events.push({ event, keys: Object.keys(e.payload), payload: e.payload }))))
      const outcomes = await Promise.all(calls.map(({ name, args }) => bridge.invoke(name, args).then(
        (value) => ({ ok: true, value, keys: null }),
        (error) => ({ ok: false, error, type: typeof error }))))
      const started = calls.filter((c, i) => outcomes[i].ok).map((c) => c.args.requestId)
      const deadline = Date.now() + 20000
      const finished = () => started.every((id) =>
        events.some((e) => e.event === 'llm_stream_done' && e.payload.requestId === id))
      while (!finished() && Date.now() < deadline) await new Promise((r) => setTimeout(r, 10))
      await new Promise((r) => setTimeout(r, settleMs))
      for (const stop of stops) stop()
      return { outcomes, events }
    }`,
    calls,
    settleMs,
  )
}

function stream(requestId: string, payload: Payload) {
  return { name: 'start_proxy_llm_stream', args: { requestId, payload } }
}

const sent = () => llm.requests.length + raw.exchanges.length + asr.submits + asr.queries

beforeAll(async () => {
  llm = await startLlmFake()
  raw = new RawUpstream()
  await raw.start()
  // Across the bridge the page's header map keeps no order, so the fake checks values only.
  asr = new AsrFake({
    appKey: APP_KEY,
    accessKey: ACCESS_KEY,
    pendingQueries: 1,
    checkHeaderOrder: true,
  })
  await asr.start()
  audio = createServer((_request, response) => {
    response.writeHead(200, { 'Content-Type': 'audio/mpeg' }).end(Buffer.alloc(4096, 0xff))
  })
  await new Promise<void>((resolve) => audio.listen(0, '127.0.0.1', resolve))
  audioUrl = `http://127.0.0.1:${(audio.address() as AddressInfo).port}/lecture.mp3`
  host = await HostSession.start({
    env: {
      ORVANTA_ASR_ORIGIN: asr.origin,
      ORVANTA_LLM_CHAT_ORIGIN: llm.origin,
      ORVANTA_LLM_RESPONSES_ORIGIN: raw.origin,
    },
  })
})

afterAll(async () => {
  await host?.stop()
  await llm?.close()
  await raw?.stop()
  await asr?.stop()
  audio?.close()
})

beforeEach(() => {
  llm.reset()
  raw.reset()
  asr.reset()
})

describe('one-shot relays through the bridge', () => {
  it('relays a speech submit and its queries, answering status, headers and body in order', async () => {
    const requestId = 'b1f7c1de-2d1a-4f7e-9a55-0c3e2f1b9a10'
    const auth = {
      'Content-Type': 'application/json',
      'X-Api-App-Key': APP_KEY,
      'X-Api-Access-Key': ACCESS_KEY,
      'X-Api-Resource-Id': 'volc.seedasr.auc',
      'X-Api-Request-Id': requestId,
    }
    const submitBody = JSON.stringify({
      user: { uid: 'orvanta' },
      audio: { url: audioUrl, format: 'mp3', language: 'zh-CN' },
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
    const submit = await call('proxy_volc_asr', {
      payload: {
        endpoint: ' Submit ',
        headers: { ...auth, 'X-Api-Sequence': '-1' },
        body: submitBody,
      },
    })
    expect(asr.rejections).toEqual([])
    expect(submit).toMatchObject({ ok: true, keys: ['status', 'headers', 'body'] })
    const submitted = (submit as { value: { status: number; headers: Record<string, string> } })
      .value
    expect(submitted.status).toBe(200)
    expect(submitted.headers).toMatchObject({
      'x-api-status-code': '20000000',
      'x-api-message': 'OK',
      'content-type': 'application/json',
    })
    const logId = submitted.headers['x-tt-logid']
    expect(logId).toMatch(/^20250101[0-9a-f]{32}$/)

    const query = () =>
      call('proxy_volc_asr', {
        payload: { endpoint: 'QUERY\n', headers: { ...auth, 'X-Tt-Logid': logId! }, body: '{}' },
      })
    expect(await query()).toMatchObject({
      ok: true,
      value: { status: 200, headers: { 'x-api-status-code': '20000001' }, body: '{}' },
    })
    const done = await query()
    expect(asr.rejections).toEqual([])
    expect(done).toMatchObject({
      ok: true,
      value: { headers: { 'x-api-status-code': '20000000' } },
    })
    const result = JSON.parse((done as { value: { body: string } }).value.body)
    expect(result.result.utterances[0].text).toBe('同学们好，今天我们讲傅里叶变换。')
    expect(asr.jobs.get(requestId)?.audio?.length).toBe(4096)
    expect([asr.submits, asr.queries]).toEqual([1, 2])
  })

  it('relays a one-shot model call unchanged and answers with the whole reply', async () => {
    const body = JSON.stringify({
      model: 'deepseek-chat',
      temperature: 0.2,
      response_format: { type: 'json_object' },
      messages: [
        { role: 'system', content: '你是课程内容结构化助手。' },
        { role: 'user', content: '【当前转写片段】\n[0s-4s] 同学们好，今天讲卷积 ∫ f(τ)g(t−τ)dτ' },
      ],
    })
    const outcome = await call('proxy_llm', {
      payload: {
        apiUrl: '/api/llm/chat/completions',
        headers: { 'Content-Type': 'application/json', Authorization: 'Bearer sk-e2e' },
        body,
      },
    })
    expect(outcome).toMatchObject({ ok: true, keys: ['status', 'headers', 'body'] })
    const answer = (outcome as { value: { status: number; headers: object; body: string } }).value
    expect(answer.status).toBe(200)
    expect(answer.headers).toMatchObject({ 'content-type': 'application/json' })
    expect(JSON.parse(answer.body).choices[0].message.content).toContain('"keywords"')
    expect(llm.requests).toHaveLength(1)
    expect(llm.requests[0]).toMatchObject({ method: 'POST', path: '/v1/chat/completions', body })
    expect(llm.requests[0]?.headers.authorization).toBe('Bearer sk-e2e')
  })

  it.each<[string, string, Payload]>([
    [
      'proxy_volc_asr',
      'invalid endpoint',
      { endpoint: 'submit/', headers: { 'Content-Type': 'application/json' }, body: '{}' },
    ],
    // The keyword is judged before any header.
    [
      'proxy_volc_asr',
      'invalid endpoint',
      { endpoint: 'status', headers: { 'Bad Name': 'x' }, body: '{}' },
    ],
    [
      'proxy_volc_asr',
      'invalid header value: X-Api-Access-Key',
      { endpoint: 'query', headers: { 'X-Api-Access-Key': 'secret\nvalue' }, body: '{}' },
    ],
    [
      'proxy_llm',
      'invalid llm api url',
      { apiUrl: '/api/llm/chat/completions/', headers: {}, body: '{}' },
    ],
    [
      'proxy_llm',
      'invalid llm api url',
      { apiUrl: '/api/llm/responses?stream=1', headers: { 'a b': 'x' }, body: '{}' },
    ],
    [
      'proxy_llm',
      'invalid header name: x:y',
      { apiUrl: '/api/llm/responses', headers: { 'x:y': '1' }, body: '{}' },
    ],
  ])('rejects a %s call with "%s" before anything is sent', async (name, message, payload) => {
    expect(await call(name, { payload })).toEqual({ ok: false, error: message, type: 'string' })
    expect(sent()).toBe(0)
  })
})

describe('replies the page cannot read', () => {
  it('rejects with a plain text, never an error object', async () => {
    const outcome = await host.session.run<Outcome>(`async () => {
      const parse = JSON.parse
      // Only the bridge's own reply fails to read, as a reply WebKit could not hand over whole.
      JSON.parse = (text, ...rest) => {
        if (typeof text === 'string' && text.startsWith('{"ok":')) throw new SyntaxError('unreadable')
        return parse(text, ...rest)
      }
      try {
        return await window.__ORVANTA_HOST__.invoke('orvanta_nothing', {}).then(
          (value) => ({ ok: true, value, keys: null }),
          (error) => ({ ok: false, error, type: typeof error }))
      } finally {
        JSON.parse = parse
      }
    }`)
    expect(outcome).toEqual({ ok: false, error: 'bridge reply could not be read', type: 'string' })
  })
})

describe('what the relays put on the wire', () => {
  const body = '{"model":"doubao","input":[{"role":"user","content":"讲讲 Z 变换"}]}'

  function requestLines(head: string) {
    const lines = head.split('\r\n').slice(0, -2)
    return { first: lines.slice(0, 2), headers: lines.slice(2, -1), last: lines.at(-1) }
  }

  it.each<[string, Record<string, string>, string[]]>([
    ['an empty map', {}, ['accept: */*']],
    [
      'mixed-case names and a non-ASCII value',
      { 'Content-Type': 'application/json', AUTHORIZATION: 'Bearer sk-e2e', 'X-Note': 'café 讲义' },
      [
        'content-type: application/json',
        'authorization: Bearer sk-e2e',
        'x-note: café 讲义',
        'accept: */*',
      ],
    ],
    ['the page’s own Accept', { Accept: 'text/event-stream' }, ['accept: text/event-stream']],
    ['an empty value', { 'X-Trace': '' }, ['x-trace:', 'accept: */*']],
    // Framing is the client's: a page's Content-Length would smuggle a second request.
    [
      'framing and hop-by-hop headers left out',
      {
        'Content-Length': '2',
        'Transfer-Encoding': 'chunked',
        Host: 'api.deepseek.com',
        Connection: 'keep-alive, Upgrade',
        Upgrade: 'h2c',
        TE: 'trailers',
        Trailer: 'X-Sum',
        'Keep-Alive': 'timeout=5',
        'Proxy-Authorization': 'Basic eA==',
        'X-Kept': '1',
      },
      ['x-kept: 1', 'accept: */*'],
    ],
  ])(
    'sends %s as the page’s headers plus only Host and Content-Length',
    async (_, headers, lines) => {
      const outcome = await call('proxy_llm', {
        payload: { apiUrl: ' /API/LLM/Responses ', headers, body },
      })
      expect(outcome).toMatchObject({ ok: true, value: { status: 200, body: '{}' } })
      expect(raw.exchanges).toHaveLength(1)
      const exchange = raw.exchanges[0]!
      const seen = requestLines(exchange.request.subarray(0, exchange.head.length).toString('utf8'))
      expect(seen.first).toEqual(['POST /api/v3/responses HTTP/1.1', `Host: 127.0.0.1:${raw.port}`])
      expect(seen.headers).toEqual(lines)
      expect(seen.last).toBe(`Content-Length: ${Buffer.byteLength(body)}`)
      expect(exchange.body.toString('utf8')).toBe(body)
    },
  )

  // Past a million UTF-16 units the page hands the arguments over in pieces; a cut must never
  // split a character, wherever the pairs fall.
  it.each([
    ['no lead', ''],
    ['a one-unit lead', 'x'],
    ['a two-unit lead', 'xy'],
  ])('sends a long body byte for byte, with %s before its pairs', async (_, lead) => {
    const long = JSON.stringify({ input: lead + '😀讲'.repeat(400_000) + '尾' })
    const outcome = await call('proxy_llm', {
      payload: { apiUrl: '/api/llm/responses', headers: {}, body: long },
    })
    expect(outcome).toMatchObject({ ok: true, value: { status: 200 } })
    expect(raw.exchanges[0]!.body.equals(Buffer.from(long))).toBe(true)
  })

  it('sends the later of two names that differ only in case', async () => {
    const headers = { 'content-type': 'text/plain', 'Content-Type': 'application/json' }
    await call('proxy_llm', { payload: { apiUrl: '/api/llm/responses', headers, body } })
    const lines = raw.exchanges[0]!.head.split('\r\n').filter((line) =>
      /^content-type:/i.test(line),
    )
    expect(lines).toEqual(['content-type: application/json'])
  })

  it('sends a stream request the same way, before answering null', async () => {
    const { outcomes } = await streamCalls([
      stream('wire', {
        apiUrl: '/api/llm/responses',
        headers: { 'Content-Type': 'application/json', Accept: 'text/event-stream' },
        body,
      }),
    ])
    expect(outcomes).toEqual([{ ok: true, value: null, keys: null }])
    const seen = requestLines(raw.exchanges[0]!.head)
    expect(seen.headers.sort()).toEqual([
      'accept: text/event-stream',
      'content-type: application/json',
    ])
    expect(raw.exchanges[0]!.body.toString('utf8')).toBe(body)
  })

  it('hands back an error answer as it came: raw header bytes, the last Set-Cookie, invalid UTF-8', async () => {
    const text = Buffer.concat([
      Buffer.from('{"error":"密钥无效"}'),
      Buffer.from([0xff]),
      Buffer.from('尾'),
      Buffer.from([0xe4, 0xb8]),
    ])
    const cut = [Buffer.byteLength('{"error":"密') - 1, text.length - 3]
    raw.enqueue({
      pieces: [
        rawResponse(
          '401 Unauthorized',
          [
            'Content-Type: application/json; charset=utf-8',
            'X-Raw: caf\u00c3\u00a9',
            'X-Tab: a\tb',
            'Set-Cookie: a=1',
            'set-cookie: b=2',
            'Transfer-Encoding: chunked',
          ],
          '',
        ),
        ...chunked([
          text.subarray(0, cut[0]),
          text.subarray(cut[0], cut[1]),
          text.subarray(cut[1]),
        ]),
      ],
    })
    const outcome = await call('proxy_llm', {
      payload: { apiUrl: '/api/llm/responses', headers: {}, body: '{}' },
    })
    expect(outcome).toEqual({
      ok: true,
      keys: ['status', 'headers', 'body'],
      value: {
        status: 401,
        headers: {
          'content-type': 'application/json; charset=utf-8',
          'x-raw': '',
          'x-tab': 'a\tb',
          'set-cookie': 'b=2',
          'transfer-encoding': 'chunked',
          connection: 'close',
        },
        body: new TextDecoder().decode(text),
      },
    })
    expect((outcome as { value: { body: string } }).value.body).toBe(
      '{"error":"密钥无效"}\uFFFD尾\uFFFD',
    )
  })
})

describe('long bodies through an upload address', () => {
  const pageGlobal = 'orvantaRelays'
  // Lecture text whose surrogate pairs fall across the upload's piece cuts, built alike on both
  // sides from these numbers.
  const block = '第3讲：卷积 😀 (f∗g)(t) = ∫f(τ)g(t−τ)dτ\n'
  const makeText = `(block, units) => JSON.stringify({ input: block.repeat(Math.ceil(units / block.length)).slice(0, units) })`
  const textOf = (units: number): string =>
    JSON.stringify({ input: block.repeat(Math.ceil(units / block.length)).slice(0, units) })
  let pieceUnits = 0
  let uploadUnits = 0

  beforeAll(async () => {
    await host.session.execute(
      await buildPageScript('tests/e2e/fixtures/relaysHostPage.ts', pageGlobal),
    )
    ;[pieceUnits, uploadUnits] = await host.session.run<[number, number]>(
      `() => [window.${pageGlobal}.writePieceUnits, window.${pageGlobal}.relayUploadUnits]`,
    )
  })

  /** Runs `body` in the page with the long text and counts the pieces it uploads meanwhile. */
  function inPage<T>(script: string, units: number, ...args: unknown[]) {
    return host.session.run<{ value: T; uploads: number }>(
      `async (units, ...args) => {
        const relays = window.${pageGlobal}
        const text = (${makeText})(${JSON.stringify(block)}, units)
        // The bridge's own handler, seen by its script: every piece of an upload passes here.
        const handler = window.webkit.messageHandlers.orvanta
        const post = handler.postMessage
        let uploads = 0
        handler.postMessage = function (message) {
          if (message.name === 'upload_piece') uploads += 1
          return post.call(this, message)
        }
        try {
          const value = await (${script})(relays, text, ...args)
          return { value, uploads }
        } finally {
          delete handler.postMessage
        }
      }`,
      units,
      ...args,
    )
  }

  it('sends a body of several pieces byte for byte, exactly as the bridge message does', async () => {
    const units = Math.floor(pieceUnits * 2.5)
    const text = textOf(units)
    expect(text.length).toBeGreaterThan(2 * pieceUnits)
    const payload = {
      apiUrl: '/api/llm/responses',
      headers: { 'Content-Type': 'application/json' },
    }
    const uploaded = await inPage<unknown>(
      `(relays, text, payload) => relays.proxyLlm({ ...payload, body: text })`,
      units,
      payload,
    )
    expect(uploaded.uploads).toBe(3)
    expect(uploaded.value).toMatchObject({ status: 200, body: '{}' })
    const messaged = await inPage<unknown>(
      `(relays, text, payload) => window.__ORVANTA_HOST__.invoke('proxy_llm', { payload: { ...payload, body: text } })`,
      units,
      payload,
    )
    expect(messaged.uploads).toBe(0)
    expect(messaged.value).toEqual(uploaded.value)
    expect(raw.exchanges).toHaveLength(2)
    const [viaUpload, viaMessage] = raw.exchanges
    expect(viaUpload!.body.equals(Buffer.from(text))).toBe(true)
    expect(viaUpload!.request.equals(viaMessage!.request)).toBe(true)
  })

  it('streams the answer to a long body, and keeps a short one in the message', async () => {
    const units = uploadUnits + 1
    const streamed = await inPage<{ events: string[]; error: string | null }>(
      `async (relays, text) => {
        const bridge = window.__ORVANTA_HOST__
        const events = []
        let error = null
        let finish
        const finished = new Promise((resolve) => (finish = resolve))
        const stops = await Promise.all([
          bridge.listen('llm_stream_chunk', (e) => events.push(e.payload.chunk)),
          bridge.listen('llm_stream_error', (e) => (error = e.payload.message)),
          bridge.listen('llm_stream_done', () => finish()),
        ])
        await relays.startProxyLlmStream('long', { apiUrl: '/api/llm/responses', headers: {}, body: text })
        await finished
        for (const stop of stops) stop()
        return { events, error }
      }`,
      units,
    )
    expect(streamed.value).toEqual({ events: ['{}'], error: null })
    expect(streamed.uploads).toBe(1)
    expect(raw.exchanges[0]!.body.equals(Buffer.from(textOf(units)))).toBe(true)
    const short = await inPage<unknown>(
      `(relays) => relays.proxyLlm({ apiUrl: '/api/llm/responses', headers: {}, body: 'x'.repeat(${uploadUnits}) })`,
      1,
    )
    expect(short).toMatchObject({ uploads: 0, value: { status: 200 } })
  })

  it('refuses an upload used twice, unknown, or its address given a request body', async () => {
    const seen = await host.session.run<Record<string, unknown>>(
      `async () => {
        const bridge = window.__ORVANTA_HOST__
        const { id, url } = await bridge.invoke('open_relay_body', {})
        const answer = async (to, init) => {
          const response = await fetch(to, init)
          return [response.status, await response.text()]
        }
        const piece = (to, text) =>
          bridge.invoke('upload_piece', { url: to, text, last: true }).then(() => '', (error) => error)
        const relay = () => bridge.invoke('proxy_llm', {
          payload: { apiUrl: '/api/llm/responses', headers: {}, body: '' }, bodyUpload: id,
        }).then((value) => value.status, (error) => error)
        return {
          get: await answer(url, { method: 'GET' }),
          posted: await answer(url + '/last', { method: 'POST', body: 'a request body' }),
          last: await piece(url, 'the body'),
          again: await piece(url, 'more'),
          unknown: await piece(url.replace(id, '0'.repeat(id.length)), 'x'),
          first: await relay(),
          second: await relay(),
        }
      }`,
    )
    const refused = [
      405,
      "an upload's pieces are sent with the upload_piece command, never as a request body",
    ]
    expect(seen).toEqual({
      get: refused,
      posted: refused,
      last: '',
      again: 'relay body already uploaded',
      unknown: 'unknown relay body',
      first: 200,
      second: 'invalid args `bodyUpload` for command `proxy_llm`: unknown relay body',
    })
    expect(raw.exchanges.map((exchange) => exchange.body.toString())).toEqual(['the body'])
  })
})

describe('streams through the bridge', () => {
  const chatPayload = (body: string): Payload => ({
    apiUrl: '/api/llm/chat/completions',
    headers: { 'Content-Type': 'application/json', Accept: 'text/event-stream' },
    body,
  })
  const requestBody = (question: string) =>
    JSON.stringify({
      model: 'deepseek-chat',
      temperature: 0.2,
      stream: true,
      messages: [{ role: 'user', content: question }],
    })

  /** Byte offsets of every event end but the last, so each event is written apart. */
  function eventEnds(events: string[]): number[] {
    let at = 0
    return events.slice(0, -1).map((event) => (at += Buffer.byteLength(`${event}\n\n`)))
  }

  it('forwards a 2xx body piece by piece, a split character whole with the later piece', async () => {
    const events = chatStreamEvents(['卷积', '满足交换律'])
    const body = sseBody(events)
    llm.enqueue(
      streamReply(events, {
        splitAt: [offsetInside(body, '积'), offsetInside(body, '换')],
        pieceDelayMs: 40,
      }),
    )
    const { outcomes, events: seen } = await streamCalls([
      stream('r-1', chatPayload(requestBody('卷积'))),
    ])

    expect(outcomes).toEqual([{ ok: true, value: null, keys: null }])
    const chunks = seen.filter((e) => e.event === 'llm_stream_chunk')
    expect(chunks.map((e) => e.payload.chunk).join('')).toBe(body)
    expect(chunks.map((e) => e.payload.chunk?.[0])).toEqual(['d', '积', '换'])
    expect(chunks.every((e) => e.keys.join() === 'requestId,chunk')).toBe(true)
    expect(seen.slice(chunks.length)).toEqual([
      { event: 'llm_stream_done', keys: ['requestId'], payload: { requestId: 'r-1' } },
    ])
    expect(llm.requests[0]?.headers.accept).toBe('text/event-stream')
  })

  it('keeps two interleaved streams apart, each ending with its own done event', async () => {
    const answers: Record<string, string[]> = {
      A: ['傅里叶', '级数', '把周期', '信号', '分解为', '谐波。'],
      B: ['拉普拉斯', '变换', '的收敛', '域决定', '了系统', '稳定性。'],
    }
    const bodies: Record<string, string> = {}
    llm.setHandler((request) => {
      const key = request.userText === 'A' ? 'A' : 'B'
      const events = chatStreamEvents(answers[key]!)
      bodies[key] = sseBody(events)
      return streamReply(events, { splitAt: eventEnds(events), pieceDelayMs: 25 })
    })
    const { events: seen } = await streamCalls([
      stream('A', chatPayload(requestBody('A'))),
      stream('B', chatPayload(requestBody('B'))),
    ])

    for (const id of ['A', 'B']) {
      const own = seen.filter((e) => e.payload.requestId === id)
      expect(own.at(-1)?.event).toBe('llm_stream_done')
      expect(own.slice(0, -1).every((e) => e.event === 'llm_stream_chunk')).toBe(true)
      expect(own.map((e) => e.payload.chunk ?? '').join('')).toBe(bodies[id])
    }
    const switches = seen.filter(
      (e, i) => i > 0 && e.payload.requestId !== seen[i - 1]?.payload.requestId,
    )
    expect(switches.length).toBeGreaterThan(2)
  })

  const chineseBody = '错'.repeat(150) + '误'.repeat(150)
  const sseText = sseBody(chatStreamEvents(['第一段']))

  it.each<[string, LlmReply, [string, unknown][]]>([
    [
      'answers 429 with a short text',
      { status: 429, body: 'Rate limit reached for requests' },
      [
        ['llm_stream_error', 'upstream 429: Rate limit reached for requests'],
        ['llm_stream_done', undefined],
      ],
    ],
    [
      'answers 503 with an empty body',
      { status: 503, body: '' },
      [
        ['llm_stream_error', 'upstream 503: '],
        ['llm_stream_done', undefined],
      ],
    ],
    [
      'answers 500 with 300 Chinese characters',
      { status: 500, body: chineseBody },
      [
        ['llm_stream_error', `upstream 500: ${'错'.repeat(150)}${'误'.repeat(50)}`],
        ['llm_stream_done', undefined],
      ],
    ],
    ['answers 204', { status: 204, body: '' }, [['llm_stream_done', undefined]]],
    ['answers 200 with an empty body', { status: 200, body: '' }, [['llm_stream_done', undefined]]],
    [
      'is reset in mid-body',
      { status: 200, body: sseText, splitAt: [40], resetAfterPieces: 1 },
      [
        ['llm_stream_chunk', sseText.slice(0, 40)],
        ['llm_stream_error', expect.stringMatching(/^read stream failed: .+/)],
        ['llm_stream_done', undefined],
      ],
    ],
  ])('ends a stream whose upstream %s', async (_, reply, expected) => {
    llm.enqueue(reply)
    const { events: seen } = await streamCalls([stream('end', chatPayload(requestBody('q')))])
    expect(seen.map((e) => [e.event, e.payload.chunk ?? e.payload.message])).toEqual(expected)
    expect(seen.every((e) => e.payload.requestId === 'end')).toBe(true)
    expect(seen.filter((e) => e.event === 'llm_stream_error').map((e) => e.keys)).toEqual(
      expected.some(([event]) => event === 'llm_stream_error') ? [['requestId', 'message']] : [],
    )
  })

  it.each<[string, Record<string, unknown>, string]>([
    [
      'an unmapped path',
      { requestId: 'x', payload: { apiUrl: '/api/llm/completions', headers: {}, body: '{}' } },
      'invalid llm api url',
    ],
    [
      'a bad header name',
      { requestId: 'x', payload: { ...chatPayload('{}'), headers: { 'X Bad': '1' } } },
      'invalid header name: X Bad',
    ],
    [
      'a key with a line break',
      {
        requestId: 'x',
        payload: { ...chatPayload('{}'), headers: { Authorization: 'Bearer sk-secret\r\n' } },
      },
      'invalid header value: Authorization',
    ],
  ])(
    'rejects a stream with %s, sending nothing and emitting no event',
    async (_, args, message) => {
      const { outcomes, events } = await streamCalls(
        [{ name: 'start_proxy_llm_stream', args }],
        300,
      )
      expect(outcomes).toEqual([{ ok: false, error: message, type: 'string' }])
      expect(events).toEqual([])
      expect(sent()).toBe(0)
    },
  )
})

/** The host's own process (WebKitWebDriver starts it), for its memory. */
function hostPid(session: HostSession): number {
  const driver = session.driver.pid ?? -1
  for (const name of readdirSync('/proc').filter((entry) => /^\d+$/.test(entry))) {
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8')
      const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1])
      if (parent === driver && readlinkSync(`/proc/${name}/exe`) === hostBinary) return Number(name)
    } catch {
      // ended between the listing and the read
    }
  }
  throw new Error('the host process was not found')
}

function memoryMiB(pid: number): { rss: number; peak: number } {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8')
  const kib = (field: string) => Number(new RegExp(`${field}:\\s+(\\d+)`).exec(status)?.[1])
  return { rss: kib('VmRSS') / 1024, peak: kib('VmHWM') / 1024 }
}

/** Starts the peak over again from the present size. */
function resetPeak(pid: number) {
  writeFileSync(`/proc/${pid}/clear_refs`, '5')
}

const MiB = 1024 * 1024

describe('answers too large to hold', () => {
  /** `count` chunks of one MiB each, framed once and written again and again. */
  function mebibyteChunks(text: string, count: number): Buffer[] {
    const piece = Buffer.from(text.repeat(Math.ceil(MiB / text.length)).slice(0, MiB))
    const framed = Buffer.concat([
      Buffer.from(`${piece.length.toString(16)}\r\n`),
      piece,
      Buffer.from('\r\n'),
    ])
    return [...Array.from({ length: count }, () => framed), Buffer.from('0\r\n\r\n')]
  }
  const responses = (body: string): Payload => ({ apiUrl: '/api/llm/responses', headers: {}, body })

  it('fails a 300 MiB one-shot answer with its text and gives the memory back', async () => {
    const pid = hostPid(host)
    const idle = memoryMiB(pid).rss
    raw.enqueue({
      pieces: [
        rawResponse('200 OK', ['Content-Type: application/json', 'Transfer-Encoding: chunked'], ''),
        ...mebibyteChunks('{"text":"讲义"}', 300),
      ],
      delayMs: 0,
    })
    expect(await call('proxy_llm', { payload: responses('{}') })).toEqual({
      ok: false,
      error: 'response too large: 268435456 bytes',
      type: 'string',
    })
    const deadline = Date.now() + 20_000
    while (memoryMiB(pid).rss > idle + 64 && Date.now() < deadline)
      await new Promise((resolve) => setTimeout(resolve, 100))
    expect(memoryMiB(pid).rss).toBeLessThan(idle + 64)
  })

  // What WebKit frees once it has sent the answer on stays with the allocator unless the host
  // hands it back; the shared script context it built the answer in goes on its own, idle, timer.
  it('answers 96 MiB whole, three times, and gives the memory back afterwards', async () => {
    const pid = hostPid(host)
    const idle = memoryMiB(pid).rss
    for (let round = 0; round < 3; round++) {
      raw.enqueue({
        pieces: [
          rawResponse('200 OK', ['Content-Type: text/plain', 'Transfer-Encoding: chunked'], ''),
          ...mebibyteChunks('讲义 notes ', 96),
        ],
        delayMs: 0,
      })
      const length = await host.session.run<number>(
        `async (payload) => (await window.__ORVANTA_HOST__.invoke('proxy_llm', { payload })).body.length`,
        responses('{}'),
      )
      expect(length).toBeGreaterThan(96 * (MiB / 2))
    }
    // Held for good, the answer would keep about 96 MiB; WebKit's idle timer may run late under load.
    const deadline = Date.now() + 90_000
    while (memoryMiB(pid).rss > idle + 64 && Date.now() < deadline)
      await new Promise((resolve) => setTimeout(resolve, 100))
    expect(memoryMiB(pid).rss).toBeLessThan(idle + 64)
  })

  it('streams 256 MiB to the page with the host holding only a few MiB of it', async () => {
    const pid = hostPid(host)
    const line = `data: ${JSON.stringify({ choices: [{ delta: { content: '卷积满足交换律。' } }] })}\n\n`
    raw.enqueue({
      pieces: [
        rawResponse(
          '200 OK',
          ['Content-Type: text/event-stream', 'Transfer-Encoding: chunked'],
          '',
        ),
        ...mebibyteChunks(line, 256),
      ],
      delayMs: 0,
    })
    const start = memoryMiB(pid).rss
    resetPeak(pid)
    const received = await host.session.run<{ bytes: number; done: boolean; errors: string[] }>(
      `async (payload) => {
        const bridge = window.__ORVANTA_HOST__
        let bytes = 0
        const errors = []
        let finish
        const finished = new Promise((resolve) => (finish = resolve))
        const stops = await Promise.all([
          bridge.listen('llm_stream_chunk', (e) => { if (e.payload.requestId === 'bulk') bytes += e.payload.chunk.length }),
          bridge.listen('llm_stream_error', (e) => errors.push(e.payload.message)),
          bridge.listen('llm_stream_done', (e) => { if (e.payload.requestId === 'bulk') finish() }),
        ])
        await bridge.invoke('start_proxy_llm_stream', { requestId: 'bulk', payload })
        await finished
        for (const stop of stops) stop()
        return { bytes, done: true, errors }
      }`,
      responses('{"stream":true}'),
    )
    const characters = [...line].length * Math.floor(MiB / Buffer.byteLength(line))
    expect(received.errors).toEqual([])
    expect(received.bytes).toBeGreaterThan(256 * characters * 0.99)
    expect(memoryMiB(pid).peak - start).toBeLessThan(64)
  })
})

describe('redirects that leave the origin', () => {
  const headers = { Authorization: 'Bearer sk-e2e', 'X-Api-Key': 'k-e2e' }

  it.each<[string, 'proxy_llm' | 'start_proxy_llm_stream']>([
    ['a one-shot call', 'proxy_llm'],
    ['a stream', 'start_proxy_llm_stream'],
  ])('answers %s with the redirect itself when it leads to another host', async (_, name) => {
    const elsewhere = `http://localhost:${new URL(llm.origin).port}/v1/chat/completions`
    raw.enqueue({
      pieces: [
        rawResponse(
          '307 Temporary Redirect',
          [`Location: ${elsewhere}`, 'Content-Length: 5'],
          'moved',
        ),
      ],
    })
    const payload = { apiUrl: '/api/llm/responses', headers, body: '{"q":1}' }
    if (name === 'proxy_llm') {
      expect(await call(name, { payload })).toMatchObject({
        ok: true,
        value: { status: 307, headers: { location: elsewhere }, body: 'moved' },
      })
    } else {
      const { events } = await streamCalls([stream('moved', payload)])
      expect(events.map((e) => [e.event, e.payload.message])).toEqual([
        ['llm_stream_error', 'upstream 307: moved'],
        ['llm_stream_done', undefined],
      ])
    }
    expect(raw.exchanges).toHaveLength(1)
    expect(llm.requests).toEqual([])
  })
})

describe('relays over TLS with the shared trust store', () => {
  let tlsHost: HostSession
  let work: string
  let trusted: ReturnType<typeof createTlsServer>
  let unknown: ReturnType<typeof createTlsServer>
  let plain: Server
  const seen: { path: string; authorization?: string; body: string }[] = []
  let plainHits = 0
  const port = (server: { address(): unknown }) => (server.address() as AddressInfo).port

  async function listen(server: { listen(port: number, host: string, done: () => void): unknown }) {
    await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve))
  }

  function answer(request: IncomingMessage, response: ServerResponse) {
    const pieces: Buffer[] = []
    request.on('data', (piece: Buffer) => pieces.push(piece))
    request.on('end', () => {
      const body = Buffer.concat(pieces).toString('utf8')
      seen.push({ path: request.url ?? '', authorization: request.headers.authorization, body })
      const order = JSON.parse(body || '{}') as { redirect?: string; stream?: boolean }
      if (order.redirect) {
        response.writeHead(307, { Location: order.redirect }).end('moved')
      } else if (order.stream) {
        response.writeHead(200, { 'Content-Type': 'text/event-stream' })
        response.write('data: {"n":1}\n\n')
        response.end('data: [DONE]\n\n')
      } else {
        response.writeHead(200, { 'Content-Type': 'application/json' }).end('{"over":"tls"}')
      }
    })
  }

  beforeAll(async () => {
    work = mkdtempSync(join(tmpdir(), 'orvanta-relay-tls-'))
    // Trusted as a test certificate, for localhost only: 127.0.0.1 is not among its names.
    const own = createTestTls(['localhost'], { loopbackNames: false })
    const stranger = createTestTls([])
    trusted = createTlsServer({ key: own.key, cert: own.cert }, answer)
    unknown = createTlsServer({ key: stranger.key, cert: stranger.cert }, answer)
    plain = createServer((request, response) => {
      plainHits += 1
      response.end('{}')
    })
    await Promise.all([listen(trusted), listen(unknown), listen(plain)])
    const certFile = join(work, 'relay.pem')
    writeFileSync(certFile, own.cert)
    tlsHost = await HostSession.start({
      env: {
        ORVANTA_LLM_CHAT_ORIGIN: `https://localhost:${port(trusted)}`,
        ORVANTA_LLM_RESPONSES_ORIGIN: `https://127.0.0.1:${port(trusted)}`,
        ORVANTA_ASR_ORIGIN: `https://localhost:${port(unknown)}`,
        ORVANTA_TEST_TLS_CERT: certFile,
        ORVANTA_TEST_TLS_HOSTS: 'localhost,127.0.0.1',
      },
    })
  })

  afterAll(async () => {
    await tlsHost?.stop()
    for (const server of [trusted, unknown, plain]) server?.close()
    if (work) rmSync(work, { recursive: true, force: true })
  })

  beforeEach(() => {
    seen.length = 0
    plainHits = 0
  })

  const chat = (body: string): Payload => ({
    apiUrl: '/api/llm/chat/completions',
    headers: { Authorization: 'Bearer sk-tls' },
    body,
  })

  it('relays a one-shot call and a stream to a trusted upstream', async () => {
    expect(await call('proxy_llm', { payload: chat('{}') }, tlsHost)).toMatchObject({
      ok: true,
      value: { status: 200, body: '{"over":"tls"}' },
    })
    const { events } = await streamCalls([stream('tls', chat('{"stream":true}'))], 0, tlsHost)
    expect(events.map((e) => e.payload.chunk ?? e.event).join('')).toBe(
      'data: {"n":1}\n\ndata: [DONE]\n\nllm_stream_done',
    )
    expect(seen.map((s) => [s.path, s.authorization])).toEqual([
      ['/v1/chat/completions', 'Bearer sk-tls'],
      ['/v1/chat/completions', 'Bearer sk-tls'],
    ])
  })

  it.each<[string, string, Payload, RegExp]>([
    [
      'an authority outside the trusted set',
      'proxy_volc_asr',
      { endpoint: 'submit', headers: { 'X-Api-Access-Key': 'secret' }, body: '{}' },
      /^request failed: SSL certificate problem: unable to get local issuer certificate$/,
    ],
    [
      'a certificate that does not name the host',
      'proxy_llm',
      { apiUrl: '/api/llm/responses', headers: {}, body: '{}' },
      /^request failed: SSL: no alternative certificate subject name matches target host name '127\.0\.0\.1'$/,
    ],
  ])('refuses %s before anything is sent', async (_, name, payload, message) => {
    const outcome = await call(name, { payload }, tlsHost)
    expect(outcome).toMatchObject({ ok: false, type: 'string' })
    expect((outcome as { error: string }).error).toMatch(message)
    expect(seen).toEqual([])
  })

  it('never follows a redirect from https to http', async () => {
    const insecure = `http://127.0.0.1:${port(plain)}/v1/chat/completions`
    expect(
      await call('proxy_llm', { payload: chat(JSON.stringify({ redirect: insecure })) }, tlsHost),
    ).toMatchObject({ ok: true, value: { status: 307, headers: { location: insecure } } })
    expect(plainHits).toBe(0)
  })
})
