// @vitest-environment node
import '../testing/testEnv'
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  chatCompletionAnswer,
  responsesAnswer,
  startLlmFake,
  type LlmFake,
} from '../../tests/fakes/llmFake'
import { createLlmRelayHost, type LlmRelayHost } from '../../tests/fakes/llmRelay'
import { createDefaultSettings, useModelSettingsStore, type ModelSettings } from '../store/settings'
import { callLlmOnce, extractLlmText } from './callLlmOnce'
import { isResponsesEndpoint } from './llmCommon'

const bridge = vi.hoisted(() => ({ inside: false, host: undefined as LlmRelayHost | undefined }))
vi.mock('../host/bridge', () => ({
  isInsideHost: () => bridge.inside,
  invoke: (name: string, args?: Record<string, unknown>) => bridge.host!.invoke(name, args),
  listen: () => Promise.reject('not used'),
}))

let fake: LlmFake
beforeAll(async () => {
  fake = await startLlmFake()
  bridge.host = createLlmRelayHost(() => ({ chat: fake.origin, responses: fake.origin }))
})
afterAll(() => fake.close())
beforeEach(() => {
  fake.reset()
  bridge.inside = false
  bridge.host = createLlmRelayHost(() => ({ chat: fake.origin, responses: fake.origin }))
  useModelSettingsStore.getState().replaceSettings(createDefaultSettings())
})

function configure(settings: Partial<ModelSettings>) {
  useModelSettingsStore.getState().updateSettings(settings)
}

describe('isResponsesEndpoint', () => {
  it.each([
    ['/api/llm/responses', true],
    ['/api/llm/responses?x=1', true],
    ['https://ark.example/api/v3/responses', true],
    ['/api/llm/responses/', false],
    ['/api/llm/Responses', false],
    ['/api/llm/responsesx', false],
    ['/api/llm/chat/completions', false],
  ])('%s gives %s', (url, expected) => {
    expect(isResponsesEndpoint(url)).toBe(expected)
  })
})

describe('extractLlmText', () => {
  it.each([
    ['first choice content unchanged', { choices: [{ message: { content: ' 答 ' } }] }, ' 答 '],
    [
      'output_text when the choice is blank',
      { choices: [{ message: { content: '  ' } }], output_text: '备用' },
      '备用',
    ],
    [
      'output parts joined by LF and trimmed',
      {
        output: [
          { type: 'reasoning', summary: [] },
          { content: [{ type: 'output_text', text: ' 第一 ' }] },
          { content: [{ type: 'output_text', text: '第二 ' }] },
        ],
      },
      '第一 \n第二',
    ],
    ['a part without text as the empty text', { output: [{ content: [{}, { text: 'x' }] }] }, 'x'],
    ['nothing for an empty choices list', { choices: [] }, ''],
    ['nothing for a non-object', 'text', ''],
  ])('takes %s', (_, answer, expected) => {
    expect(extractLlmText(answer)).toBe(expected)
  })
})

describe('callLlmOnce', () => {
  it('sends the chat-completions body compactly in member order, without Authorization for an empty key', async () => {
    configure({ llmApiUrl: `${fake.origin}/v1/chat/completions` })
    fake.enqueue(chatCompletionAnswer('{"ok":true}'))

    await expect(callLlmOnce('系统', '用户 "引号"')).resolves.toBe('{"ok":true}')

    const [request] = fake.requests
    expect(request?.body).toBe(
      '{"model":"deepseek-chat","temperature":0.2,"response_format":{"type":"json_object"},' +
        '"messages":[{"role":"system","content":"系统"},{"role":"user","content":"用户 \\"引号\\""}]}',
    )
    expect(request?.headers['content-type']).toBe('application/json')
    expect(request?.headers).not.toHaveProperty('authorization')
  })

  it.each([
    ['/api/v3/responses', '/api/v3/responses'],
    ['/api/v3/responses?trace=1', '/api/v3/responses'],
  ])(
    'sends the responses body to %s with thinking disabled and minimal effort',
    async (path, seen) => {
      configure({
        llmApiUrl: `${fake.origin}${path}`,
        llmApiKey: ' sk-test ',
        llmModel: 'doubao',
        llmTemperature: 'warm',
      })
      fake.enqueue(responsesAnswer('答案'))

      await expect(callLlmOnce('S', 'U')).resolves.toBe('答案')

      const [request] = fake.requests
      expect(request?.path).toBe(seen)
      expect(request?.body).toBe(
        '{"model":"doubao","temperature":0.2,"thinking":{"type":"disabled"},"reasoning":{"effort":"minimal"},' +
          '"input":[{"role":"system","content":[{"type":"input_text","text":"S"}]},' +
          '{"role":"user","content":[{"type":"input_text","text":"U"}]}]}',
      )
      expect(request?.headers.authorization).toBe('Bearer sk-test')
      expect(request?.json).not.toHaveProperty('stream')
    },
  )

  const longBody = 'x'.repeat(150) + '长'.repeat(100)
  it.each([
    [503, '', 'LLM 服务不可用（503）：请稍后重试'],
    [401, '{"error":"fine actually"}', 'LLM 鉴权失败（401）：请检查 LLM 设置中的 API Key'],
    [429, 'rate', 'LLM 请求过于频繁（429）：请稍后重试'],
    [500, longBody, `LLM 请求失败（500）：${longBody.slice(0, 200)}`],
  ])('fails a direct %i answer with its status text', async (status, body, message) => {
    configure({ llmApiUrl: `${fake.origin}/v1/chat/completions` })
    fake.enqueue({ status, body })
    await expect(callLlmOnce('S', 'U')).rejects.toThrow(new Error(message))
  })

  it.each([
    ['an empty choices list', JSON.stringify({ choices: [] }), 'LLM 返回内容为空'],
    [
      'blank content',
      JSON.stringify({ choices: [{ message: { content: ' \n ' } }] }),
      'LLM 返回内容为空',
    ],
  ])('fails a 200 answer with %s', async (_, body, message) => {
    configure({ llmApiUrl: `${fake.origin}/v1/chat/completions` })
    fake.enqueue({ status: 200, contentType: 'application/json', body })
    await expect(callLlmOnce('S', 'U')).rejects.toThrow(message)
  })

  it('fails a 200 answer that is not JSON with the parser error', async () => {
    configure({ llmApiUrl: `${fake.origin}/v1/chat/completions` })
    fake.enqueue({ status: 200, body: '<html>gateway</html>' })
    await expect(callLlmOnce('S', 'U')).rejects.toThrow(SyntaxError)
  })

  it('goes through proxy_llm inside the host with the fallback URL', async () => {
    bridge.inside = true
    configure({ llmApiUrl: '  ' })
    fake.enqueue(chatCompletionAnswer('经由中转'))

    await expect(callLlmOnce('S', 'U')).resolves.toBe('经由中转')

    expect(bridge.host?.calls).toEqual([
      {
        name: 'proxy_llm',
        args: {
          payload: {
            apiUrl: '/api/llm/chat/completions',
            headers: { 'Content-Type': 'application/json' },
            body: fake.requests[0]?.body,
          },
        },
      },
    ])
    expect(fake.requests[0]?.path).toBe('/v1/chat/completions')
    expect(fake.requests[0]?.json).toMatchObject({ response_format: { type: 'json_object' } })
  })

  it('turns a relayed 503 with an empty body into the 503 text', async () => {
    bridge.inside = true
    fake.enqueue({ status: 503, body: '' })
    await expect(callLlmOnce('S', 'U')).rejects.toThrow('LLM 服务不可用（503）：请稍后重试')
  })

  it('passes a relay rejection through as the plain text and sends nothing', async () => {
    bridge.inside = true
    configure({ llmApiUrl: '/api/llm/chat/completions/' })
    await expect(callLlmOnce('S', 'U')).rejects.toBe('invalid llm api url')
    expect(fake.requests).toHaveLength(0)
  })

  it('fetches an absolute URL directly even inside the host', async () => {
    bridge.inside = true
    configure({ llmApiUrl: `${fake.origin}/api/llm/chat/completions` })
    fake.enqueue(chatCompletionAnswer('直连'))
    await expect(callLlmOnce('S', 'U')).resolves.toBe('直连')
    expect(bridge.host?.calls).toEqual([])
    expect(fake.requests).toHaveLength(1)
  })
})
