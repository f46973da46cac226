import { invoke, isInsideHost } from '../shell/host'
import type { ProxyResponse } from '../transcription/asrProtocol'
import {
  buildLlmHeaders,
  isLlmProxyPath,
  isResponsesEndpoint,
  readLlmConfig,
  type LlmConfig,
} from './llmCommon'

/** First this many UTF-16 code units of an error answer go into the status text. */
const errorDetailLength = 200

/** Text of a successful answer that holds no usable text. */
export const emptyAnswerMessage = 'LLM 返回内容为空'

/** The user-facing text for a non-2xx status of a one-shot call. */
export function llmHttpErrorMessage(status: number, detail: string): string {
  if (status === 503) return `LLM 服务不可用（503）：${detail || '请稍后重试'}`
  if (status === 401 || status === 403) {
    return `LLM 鉴权失败（${status}）：请检查 LLM 设置中的 API Key`
  }
  if (status === 429) return 'LLM 请求过于频繁（429）：请稍后重试'
  return `LLM 请求失败（${status}）：${detail || '未知错误'}`
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null
}

function isNonBlankText(value: unknown): value is string {
  return typeof value === 'string' && value.trim() !== ''
}

function arrayOf(value: unknown): unknown[] {
  return Array.isArray(value) ? value : []
}

/**
 * The answer text of a parsed one-shot answer: the first choice's message content, else
 * `output_text`, else every `output[].content[].text` joined by LF and trimmed.
 */
export function extractLlmText(answer: unknown): string {
  if (!isRecord(answer)) return ''
  const firstChoice = arrayOf(answer.choices)[0]
  const message = isRecord(firstChoice) ? firstChoice.message : undefined
  const content = isRecord(message) ? message.content : undefined
  if (isNonBlankText(content)) return content
  if (isNonBlankText(answer.output_text)) return answer.output_text
  const texts: string[] = []
  for (const item of arrayOf(answer.output)) {
    if (!isRecord(item)) continue
    for (const part of arrayOf(item.content)) {
      const text = isRecord(part) ? part.text : undefined
      texts.push(typeof text === 'string' ? text : '')
    }
  }
  return texts.join('\n').trim()
}

/** The two input items of a responses-form request. */
export function buildResponsesInput(systemText: string, userText: string) {
  return [
    { role: 'system', content: [{ type: 'input_text', text: systemText }] },
    { role: 'user', content: [{ type: 'input_text', text: userText }] },
  ]
}

/** The one-shot request body for the form the URL selects; members in wire order. */
export function buildOnceRequestBody(config: LlmConfig, systemText: string, userText: string) {
  if (isResponsesEndpoint(config.url)) {
    return {
      model: config.model,
      temperature: config.temperature,
      thinking: { type: 'disabled' },
      reasoning: { effort: 'minimal' },
      input: buildResponsesInput(systemText, userText),
    }
  }
  return {
    model: config.model,
    temperature: config.temperature,
    response_format: { type: 'json_object' },
    messages: [
      { role: 'system', content: systemText },
      { role: 'user', content: userText },
    ],
  }
}

async function send(
  url: string,
  headers: Record<string, string>,
  body: string,
): Promise<{ status: number; text: string }> {
  if (isInsideHost() && isLlmProxyPath(url)) {
    // Rejections of the relay are plain texts and pass through unchanged.
    const answer = await invoke<ProxyResponse>('proxy_llm', {
      payload: { apiUrl: url, headers, body },
    })
    return { status: answer.status, text: typeof answer.body === 'string' ? answer.body : '' }
  }
  const response = await fetch(url, { method: 'POST', headers, body })
  return { status: response.status, text: await response.text() }
}

/**
 * Asks the configured model for one whole answer and returns its text, never blank.
 *
 * Goes through the host's `proxy_llm` relay inside the host for a relay path, else POSTs the URL
 * directly. Rejects with an Error carrying a status text, the JSON parser's error or
 * "LLM 返回内容为空", or with a relay rejection's plain text unchanged.
 */
export async function callLlmOnce(systemText: string, userText: string): Promise<string> {
  const config = readLlmConfig()
  const headers = buildLlmHeaders(config.apiKey)
  const body = JSON.stringify(buildOnceRequestBody(config, systemText, userText))
  const { status, text } = await send(config.url, headers, body)
  if (status < 200 || status >= 300) {
    throw new Error(llmHttpErrorMessage(status, text.slice(0, errorDetailLength)))
  }
  const extracted = extractLlmText(JSON.parse(text))
  if (!isNonBlankText(extracted)) throw new Error(emptyAnswerMessage)
  return extracted
}
