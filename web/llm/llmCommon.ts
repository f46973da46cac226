import { unknownErrorText } from '../common/failure'
import { toFiniteNumber } from '../common/numbers'
import { getSetting } from '../store/settings'

/** Model URL used when the setting is blank: the host's chat-completions relay path. */
export const defaultLlmApiUrl = '/api/llm/chat/completions'
/** Model name used when the setting is blank. */
export const defaultLlmModel = 'deepseek-chat'
/** Temperature used when the setting is blank or not a number. */
export const defaultLlmTemperature = 0.2

/** True when the URL names a responses-form endpoint: "/responses" then "?" or the end. */
export function isResponsesEndpoint(url: string): boolean {
  return /\/responses(\?|$)/.test(url)
}

/** The language-model settings as one call reads them. */
export interface LlmConfig {
  url: string
  apiKey: string
  model: string
  temperature: number
}

/** Reads the model settings afresh, so a saved change applies to the next call. */
export function readLlmConfig(): LlmConfig {
  return {
    url: getSetting('llmApiUrl', defaultLlmApiUrl),
    apiKey: getSetting('llmApiKey'),
    model: getSetting('llmModel', defaultLlmModel),
    temperature: toFiniteNumber(
      getSetting('llmTemperature', String(defaultLlmTemperature)),
      defaultLlmTemperature,
    ),
  }
}

/** Request headers in their fixed order; an empty key sends no Authorization at all. */
export function buildLlmHeaders(apiKey: string, accept?: string): Record<string, string> {
  const headers: Record<string, string> = { 'Content-Type': 'application/json' }
  if (accept) headers['Accept'] = accept
  if (apiKey) headers['Authorization'] = `Bearer ${apiKey}`
  return headers
}

/** The two model clients: one-shot answers and streamed chat answers. */
export type LlmClient = 'once' | 'stream'

// Each client points at the API key setting by its own name.
const apiKeyHints: Record<LlmClient, string> = {
  once: '请检查 LLM 设置中的 API Key',
  stream: '请检查模型设置中的 API Key',
}

/** The user-facing text for a non-2xx status of a model call. */
export function llmHttpErrorMessage(status: number, detail: string, client: LlmClient): string {
  if (status === 503) return `LLM 服务不可用（503）：${detail || '请稍后重试'}`
  if (status === 401 || status === 403) return `LLM 鉴权失败（${status}）：${apiKeyHints[client]}`
  if (status === 429) return 'LLM 请求过于频繁（429）：请稍后重试'
  return `LLM 请求失败（${status}）：${detail || unknownErrorText}`
}
