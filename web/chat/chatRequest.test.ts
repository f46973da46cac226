// @vitest-environment node
import '../testing/testEnv'
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  chatStreamEvents,
  offsetInside,
  responsesStreamEvents,
  sseBody,
  startLlmFake,
  streamReply,
  type LlmFake,
} from '../../tests/fakes/llmFake'
import { createLlmRelayHost, type LlmRelayHost } from '../../tests/fakes/llmRelay'
import { makeTopic } from '../testing/testTopic'
import { createDefaultSettings, useModelSettingsStore, type ModelSettings } from '../store/settings'
import { buildChatRequestBody, streamLlmChat, type StreamOptions } from './chatRequest'
import type { StreamCallbacks } from '../llm/streamLlm'

type Bridge = Pick<LlmRelayHost, 'invoke' | 'listen'>
const bridge = vi.hoisted(() => ({ inside: false, host: undefined as Bridge | undefined }))
vi.mock('../host/bridge', () => ({
  isInsideHost: () => bridge.inside,
  invoke: (name: string, args?: Record<string, unknown>) => bridge.host!.invoke(name, args),
  listen: (event: string, handler: (event: { payload: unknown }) => void) =>
    bridge.host!.listen(event, handler),
}))

const topic = makeTopic()
let fake: LlmFake
let relay: LlmRelayHost

beforeAll(async () => {
  fake = await startLlmFake()
})
afterAll(() => fake.close())
beforeEach(() => {
  fake.reset()
  bridge.inside = false
  relay = createLlmRelayHost(() => ({ chat: fake.origin, responses: fake.origin }))
  bridge.host = relay
  useModelSettingsStore.getState().replaceSettings(createDefaultSettings())
})
afterEach(() => {
  vi.useRealTimers()
})

function configure(settings: Partial<ModelSettings>) {
  useModelSettingsStore.getState().updateSettings(settings)
}

/** Callbacks that record everything, with the order of the final reports. */
function recorder(signal?: AbortSignal) {
  const seen = {
    deltas: [] as string[],
    thinking: [] as string[],
    done: [] as string[],
    errors: [] as string[],
  }
  const callbacks: StreamCallbacks = {
    signal,
    onDelta: (text) => seen.deltas.push(text),
    onThinkingDelta: (text) => seen.thinking.push(text),
    onDone: (text) => seen.done.push(text),
    onError: (message) => seen.errors.push(message),
  }
  return { seen, callbacks }
}

function ask(callbacks: StreamCallbacks, options?: StreamOptions, question = '什么是矩阵？') {
  return streamLlmChat(topic, question, [{ role: 'user', content: question }], callbacks, options)
}

describe('buildChatRequestBody', () => {
  const options = {
    attachment: 'data:image/jpeg;base64,AAAA',
    systemPromptOverride: 'S',
    userPromptOverride: 'U',
  }

  it('puts the image after the text in the chat-completions form, without thinking members', () => {
    expect(
      JSON.stringify(
        buildChatRequestBody('/api/llm/chat/completions', topic, 'q', [], true, options),
      ),
    ).toBe(
      '{"model":"deepseek-chat","temperature":0.2,"stream":true,"messages":[{"role":"system","content":"S"},' +
        '{"role":"user","content":[{"type":"text","text":"U"},' +
        '{"type":"image_url","image_url":{"url":"data:image/jpeg;base64,AAAA"}}]}]}',
    )
  })

  it('puts the image before the text in the responses form', () => {
    expect(
      JSON.stringify(buildChatRequestBody('/api/llm/responses', topic, 'q', [], true, options)),
    ).toBe(
      '{"model":"deepseek-chat","temperature":0.2,"stream":true,"thinking":{"type":"disabled"},' +
        '"reasoning":{"effort":"minimal"},"input":[{"role":"system","content":[{"type":"input_text","text":"S"}]},' +
        '{"role":"user","content":[{"type":"input_image","image_url":"data:image/jpeg;base64,AAAA"},' +
        '{"type":"input_text","text":"U"}]}]}',
    )
  })

  it.each([
    [{ thinkingType: 'enabled', reasoningEffort: 'high' }, { type: 'enabled' }, { effort: 'high' }],
    [{ thinkingType: 'enabled' }, { type: 'enabled' }, { effort: 'medium' }],
    [
      { thinkingType: 'disabled', reasoningEffort: 'high' },
      { type: 'disabled' },
      { effort: 'minimal' },
    ],
    [{}, { type: 'disabled' }, { effort: 'minimal' }],
  ] as const)('sends thinking and reasoning for %j', (given, thinking, reasoning) => {
    const body = buildChatRequestBody('/api/llm/responses?x', topic, 'q', [], true, given)
    expect(body).toMatchObject({ thinking, reasoning })
  })

  it('builds the chat prompts from the templates when there is no override', () => {
    const body = buildChatRequestBody('/api/llm/chat/completions', topic, '  问题  ', [], true, {
      thinkingType: 'enabled',
    }) as { messages: { content: string }[] }
    expect(body.messages[0]?.content).toContain('可先进行简短推理。')
    expect(body.messages[1]?.content).toContain('【深度思考】开启')
    expect(body.messages[1]?.content).toMatch(/【当前问题】问题$/)
  })
})

describe('streamLlmChat, direct', () => {
  beforeEach(() => {
    configure({ llmApiUrl: `${fake.origin}/v1/chat/completions`, llmApiKey: 'sk-1' })
  })

  it('streams chat-completions deltas in order and leaves reasoning content out', async () => {
    fake.enqueue(streamReply(chatStreamEvents(['矩阵', '是', '数表'], { reasoning: ['想'] })))
    const { seen, callbacks } = recorder()

    await expect(ask(callbacks)).resolves.toBe('矩阵是数表')

    expect(seen).toEqual({
      deltas: ['矩阵', '是', '数表'],
      thinking: [],
      done: ['矩阵是数表'],
      errors: [],
    })
    const [request] = fake.requests
    expect(request?.headers).toMatchObject({
      'content-type': 'application/json',
      accept: 'text/event-stream',
      authorization: 'Bearer sk-1',
    })
    expect(request?.json).toMatchObject({ stream: true })
    expect(request?.json).not.toHaveProperty('thinking')
  })

  it('streams a responses answer with its reasoning summary apart', async () => {
    configure({ llmApiUrl: `${fake.origin}/api/v3/responses` })
    fake.enqueue(streamReply(responsesStreamEvents(['行列', '式'], { reasoning: ['先', '想'] })))
    const { seen, callbacks } = recorder()

    await expect(ask(callbacks, { thinkingType: 'enabled', reasoningEffort: 'low' })).resolves.toBe(
      '行列式',
    )

    expect(seen.thinking).toEqual(['先', '想'])
    expect(seen.deltas).toEqual(['行列', '式'])
    expect(fake.requests[0]?.json).toMatchObject({
      thinking: { type: 'enabled' },
      reasoning: { effort: 'low' },
    })
  })

  it('completes a character split between two pieces without a replacement character', async () => {
    const body = sseBody(chatStreamEvents(['向量空间']))
    fake.enqueue(
      streamReply(chatStreamEvents(['向量空间']), { splitAt: [offsetInside(body, '量')] }),
    )
    const { seen, callbacks } = recorder()
    await expect(ask(callbacks)).resolves.toBe('向量空间')
    expect(seen.deltas.join('')).not.toContain('\uFFFD')
  })

  it('ends at [DONE] without reading what follows', async () => {
    const events = [
      ...chatStreamEvents(['甲']),
      `data: ${JSON.stringify({ choices: [{ delta: { content: '乙' } }] })}`,
    ]
    fake.enqueue(streamReply(events))
    const { seen, callbacks } = recorder()
    await expect(ask(callbacks)).resolves.toBe('甲')
    expect(seen.done).toEqual(['甲'])
  })

  it('handles a last event that has no blank line after it', async () => {
    fake.enqueue({
      status: 200,
      body: `data: ${JSON.stringify({ choices: [{ delta: { content: '末' } }] })}`,
    })
    const { seen, callbacks } = recorder()
    await expect(ask(callbacks)).resolves.toBe('末')
    expect(seen.done).toEqual(['末'])
  })

  it.each([
    [401, '{"error":{"message":"bad key"}}', 'LLM 鉴权失败（401）：请检查模型设置中的 API Key'],
    [503, '', 'LLM 服务不可用（503）：请稍后重试'],
    [429, '', 'LLM 请求过于频繁（429）：请稍后重试'],
  ])('reports a %i answer once through onError and rejects', async (status, body, message) => {
    fake.enqueue({ status, body })
    const { seen, callbacks } = recorder()
    await expect(ask(callbacks)).rejects.toThrow(new Error(message))
    expect(seen.errors).toEqual([message])
    expect(seen.done).toEqual([])
  })

  it('reports a network failure with the failure message', async () => {
    const closed = await startLlmFake()
    await closed.close()
    configure({ llmApiUrl: `${closed.origin}/v1/chat/completions` })
    const { seen, callbacks } = recorder()
    const failure = await ask(callbacks).catch((error: unknown) => error)
    expect(failure).toBeInstanceOf(Error)
    expect(seen.errors).toEqual([(failure as Error).message])
    expect(seen.done).toEqual([])
  })

  it('reports a connection reset mid-stream once, after the deltas before it', async () => {
    const body = sseBody(chatStreamEvents(['前半', '后半']))
    fake.enqueue(
      streamReply(chatStreamEvents(['前半', '后半']), {
        splitAt: [body.indexOf('后半') - 30],
        resetAfterPieces: 1,
      }),
    )
    const { seen, callbacks } = recorder()
    await expect(ask(callbacks)).rejects.toBeInstanceOf(Error)
    expect(seen.deltas).toEqual(['前半'])
    expect(seen.errors).toHaveLength(1)
    expect(seen.done).toEqual([])
  })

  it('ends with onDone and the empty text when aborted before the first byte', async () => {
    fake.setHandler(() =>
      streamReply(chatStreamEvents(['迟']), { splitAt: [1], pieceDelayMs: 2000 }),
    )
    const controller = new AbortController()
    controller.abort()
    const { seen, callbacks } = recorder(controller.signal)
    await expect(ask(callbacks)).resolves.toBe('')
    expect(seen).toMatchObject({ done: [''], errors: [] })
  })

  it('ends with the text so far when aborted mid-stream', async () => {
    const body = sseBody(chatStreamEvents(['第一', '第二']))
    fake.enqueue(
      streamReply(chatStreamEvents(['第一', '第二']), {
        splitAt: [body.indexOf('第二') - 30],
        pieceDelayMs: 5000,
      }),
    )
    const controller = new AbortController()
    const { seen, callbacks } = recorder(controller.signal)
    callbacks.onDelta = (text) => {
      seen.deltas.push(text)
      controller.abort()
    }
    await expect(ask(callbacks)).resolves.toBe('第一')
    expect(seen).toMatchObject({ done: ['第一'], errors: [] })
  })
})

describe('streamLlmChat, through the host', () => {
  beforeEach(() => {
    bridge.inside = true
  })

  it('subscribes to all three events before it starts the stream, and removes them at the end', async () => {
    const invoke = relay.invoke
    const subscribed: number[] = []
    bridge.host = {
      listen: relay.listen,
      invoke: (name, args) => {
        subscribed.push(
          ...['llm_stream_chunk', 'llm_stream_error', 'llm_stream_done'].map((event) =>
            relay.listenerCount(event),
          ),
        )
        return invoke(name, args)
      },
    }
    const { callbacks } = recorder()
    await expect(ask(callbacks)).resolves.toBe('你好，这是流式回答。')
    expect(subscribed).toEqual([1, 1, 1])
    expect(relay.calls[0]).toMatchObject({
      name: 'start_proxy_llm_stream',
      args: { payload: { apiUrl: '/api/llm/chat/completions' } },
    })
    expect(
      ['llm_stream_chunk', 'llm_stream_error', 'llm_stream_done'].map((e) =>
        relay.listenerCount(e),
      ),
    ).toEqual([0, 0, 0])
  })

  it('assembles a split Chinese character and a reasoning delta from the host events', async () => {
    configure({ llmApiUrl: '/api/llm/responses' })
    const events = responsesStreamEvents(['线性', '代数'], { reasoning: ['推理中'] })
    const body = sseBody(events)
    fake.enqueue(
      streamReply(events, { splitAt: [offsetInside(body, '推'), offsetInside(body, '代')] }),
    )
    const { seen, callbacks } = recorder()

    await expect(ask(callbacks, { thinkingType: 'enabled' })).resolves.toBe('线性代数')

    expect(seen.thinking).toEqual(['推理中'])
    expect(seen.deltas).toEqual(['线性', '代数'])
    expect(
      relay.events.filter((e) => e.event === 'llm_stream_chunk').length,
    ).toBeGreaterThanOrEqual(3)
  })

  it('keeps two streams at once apart by request id', async () => {
    fake.setHandler((request) =>
      streamReply(chatStreamEvents(request.userText.includes('甲') ? ['甲', '答'] : ['乙', '答']), {
        splitAt: [200, 400, 600],
        pieceDelayMs: 5,
      }),
    )
    const first = recorder()
    const second = recorder()
    const results = await Promise.all([
      ask(first.callbacks, {}, '甲问'),
      ask(second.callbacks, {}, '乙问'),
    ])
    expect(results).toEqual(['甲答', '乙答'])
    expect(first.seen.done).toEqual(['甲答'])
    expect(second.seen.done).toEqual(['乙答'])
  })

  it('handles the rest of the buffer when the host ends without [DONE]', async () => {
    fake.enqueue({
      status: 200,
      body: `data: ${JSON.stringify({ choices: [{ delta: { content: '无终止' } }] })}`,
    })
    const { seen, callbacks } = recorder()
    await expect(ask(callbacks)).resolves.toBe('无终止')
    expect(seen.done).toEqual(['无终止'])
  })

  it("reports the host's upstream error once and rejects with it", async () => {
    fake.enqueue({ status: 401, body: 'unauthorized' })
    const { seen, callbacks } = recorder()
    await expect(ask(callbacks)).rejects.toThrow(new Error('upstream 401: unauthorized'))
    expect(seen.errors).toEqual(['upstream 401: unauthorized'])
    expect(seen.done).toEqual([])
  })

  it('reports a refused relay path with its own text and rejects with the host text', async () => {
    configure({ llmApiUrl: '/api/llm/other' })
    const { seen, callbacks } = recorder()
    await expect(ask(callbacks)).rejects.toBe('invalid llm api url')
    expect(seen.errors).toEqual(['LLM 流式中转失败'])
    expect(fake.requests).toHaveLength(0)
  })
})

describe('streamLlmChat, through the host, event by event', () => {
  // A bridge the test drives by hand, to place each host event exactly.
  function manualBridge() {
    const handlers = new Map<string, (event: { payload: unknown }) => void>()
    let requestId = ''
    const host: Bridge = {
      listen: async (event, handler) => {
        handlers.set(event, handler)
        return () => void handlers.delete(event)
      },
      invoke: async (_name, args) => {
        requestId = String(args?.requestId)
        return null
      },
    }
    const emit = (event: string, payload: Record<string, unknown>) =>
      handlers.get(`llm_stream_${event}`)?.({ payload: { requestId, ...payload } })
    return {
      host,
      emit,
      handlers,
      otherId: () => `${requestId}-other`,
      started: () => requestId !== '',
    }
  }

  const chunk = (text: string) =>
    `data: ${JSON.stringify({ choices: [{ delta: { content: text } }] })}\n\n`

  async function start(callbacks: StreamCallbacks) {
    vi.useFakeTimers()
    const manual = manualBridge()
    bridge.host = manual.host
    bridge.inside = true
    let settled: string | undefined
    let rejected: unknown
    const call = ask(callbacks).then(
      (text) => (settled = text),
      (error: unknown) => (rejected = error),
    )
    await vi.advanceTimersByTimeAsync(0)
    expect(manual.started()).toBe(true)
    return { ...manual, call, state: () => ({ settled, rejected }) }
  }

  it('settles within 30 ms of the done event and ignores events of other ids and after the end', async () => {
    const { seen, callbacks } = recorder()
    const run = await start(callbacks)
    run.emit('chunk', { chunk: chunk('本') })
    run.handlers.get('llm_stream_chunk')?.({
      payload: { requestId: run.otherId(), chunk: chunk('他') },
    })
    run.emit('chunk', { chunk: 'data: {"choices":[{"delta":{"content":"尾"}}]}' })
    run.emit('done', {})
    run.emit('chunk', { chunk: chunk('迟') })
    run.emit('error', { message: 'late' })
    await vi.advanceTimersByTimeAsync(30)

    expect(run.state()).toEqual({ settled: '本尾', rejected: undefined })
    expect(seen).toEqual({ deltas: ['本', '尾'], thinking: [], done: ['本尾'], errors: [] })
  })

  it('finishes at [DONE] and ignores the done event that follows', async () => {
    const { seen, callbacks } = recorder()
    const run = await start(callbacks)
    run.emit('chunk', { chunk: `${chunk('完')}data: [DONE]\n\n${chunk('多')}` })
    run.emit('done', {})
    await vi.advanceTimersByTimeAsync(30)
    expect(run.state().settled).toBe('完')
    expect(seen.done).toEqual(['完'])
  })

  it('ends with onDone and the text so far on abort, whatever the host sends later', async () => {
    const controller = new AbortController()
    const { seen, callbacks } = recorder(controller.signal)
    const run = await start(callbacks)
    run.emit('chunk', { chunk: chunk('半') })
    controller.abort()
    run.emit('chunk', { chunk: chunk('句') })
    run.emit('error', { message: 'upstream 500: x' })
    await vi.advanceTimersByTimeAsync(30)
    expect(run.state().settled).toBe('半')
    expect(seen).toMatchObject({ done: ['半'], errors: [] })
    expect(run.handlers.size).toBe(0)
  })

  it('stays open while the host is silent: no time-out', async () => {
    const { seen, callbacks } = recorder()
    const run = await start(callbacks)
    await vi.advanceTimersByTimeAsync(600_000)
    expect(run.state()).toEqual({ settled: undefined, rejected: undefined })
    run.emit('error', { message: 'request failed: refused' })
    await vi.advanceTimersByTimeAsync(30)
    expect(run.state().rejected).toEqual(new Error('request failed: refused'))
    expect(seen.errors).toEqual(['request failed: refused'])
  })
})
