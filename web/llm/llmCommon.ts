import { getSetting } from '../store/settings'

/** Model URL used when the setting is blank: the host's chat-completions relay path. */
export const defaultLlmApiUrl = '/api/llm/chat/completions'
/** Model name used when the setting is blank. */
export const defaultLlmModel = 'deepseek-chat'
/** Temperature used when the setting is blank or not a number. */
export const defaultLlmTemperature = 0.2

/**
 * A finite number from a setting: finite numbers pass unchanged, texts are converted (surrounding
 * white space ignored, the empty text giving 0), anything else gives `fallback`.
 */
export function toFiniteNumber(value: unknown, fallback: number): number {
  if (typeof value === 'number') return Number.isFinite(value) ? value : fallback
  if (typeof value === 'string') {
    const converted = Number(value)
    return Number.isFinite(converted) ? converted : fallback
  }
  return fallback
}

/** True when the URL names a responses-form endpoint: "/responses" then "?" or the end. */
export function isResponsesEndpoint(url: string): boolean {
  return /\/responses(\?|$)/.test(url)
}

/** True when the URL is one of the host's relay paths. */
export function isLlmProxyPath(url: string): boolean {
  return url.startsWith('/api/llm/')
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

/** The message of a failure when it carries one (an error object), else undefined. */
export function messageOf(failure: unknown): string | undefined {
  if (failure instanceof Error) return failure.message
  if (typeof failure === 'object' && failure !== null && 'message' in failure) {
    const { message } = failure as { message: unknown }
    if (typeof message === 'string') return message
  }
  return undefined
}
