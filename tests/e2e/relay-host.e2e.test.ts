// The three relay commands as the page calls them through the real host's bridge, against loopback
// upstreams named by the host's environment: the speech-service fake, the model fake, and a
// byte-level upstream that records requests exactly and answers with raw bytes.
import { createServer, type Server } from 'node:http'
import type { AddressInfo } from 'node:net'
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
import { chunked, rawResponse, RawUpstream } from './fixtures/rawUpstream'
import { HostSession } from './harness/host'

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
function call(name: string, args: Record<string, unknown>): Promise<Outcome> {
  return host.session.run<Outcome>(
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
function streamCalls(calls: { name: string; args: Record<string, unknown> }[], settleMs = 200) {
  return host.session.run<{ outcomes: Outcome[]; events: StreamEvent[] }>(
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
