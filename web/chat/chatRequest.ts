import { buildLlmHeaders, isResponsesEndpoint, readLlmConfig } from '../llm/llmCommon'
import { streamLlm, type StreamCallbacks } from '../llm/streamLlm'
import type { Topic } from '../store/types'
import {
  buildChatSystemPrompt,
  buildChatUserPrompt,
  type ChatHistoryEntry,
  type ThinkingType,
} from './chatPrompt'

/** Reasoning effort sent in the responses form when thinking is enabled. */
export type ReasoningEffort = 'minimal' | 'low' | 'medium' | 'high'

/** Optional settings of one streamed call. */
export interface StreamOptions {
  /** Default "disabled". */
  thinkingType?: ThinkingType
  /** Default "medium". */
  reasoningEffort?: ReasoningEffort
  /** An image data URL sent with the user text. */
  attachment?: string
  /** Replaces the chat system prompt when not empty. */
  systemPromptOverride?: string
  /** Replaces the chat user prompt when not empty. */
  userPromptOverride?: string
}

function promptTexts(
  topic: Topic,
  question: string,
  history: readonly ChatHistoryEntry[],
  thinkingType: ThinkingType,
  options: StreamOptions,
): { system: string; user: string } {
  return {
    system: options.systemPromptOverride || buildChatSystemPrompt(thinkingType),
    user: options.userPromptOverride || buildChatUserPrompt(topic, question, history, thinkingType),
  }
}

/** The chat-completions messages; an attachment follows the text as an image part. */
export function buildChatMessages(
  topic: Topic,
  question: string,
  history: readonly ChatHistoryEntry[],
  thinkingType: ThinkingType,
  options: StreamOptions = {},
) {
  const { system, user } = promptTexts(topic, question, history, thinkingType, options)
  const content = options.attachment
    ? [
        { type: 'text', text: user },
        { type: 'image_url', image_url: { url: options.attachment } },
      ]
    : user
  return [
    { role: 'system', content: system },
    { role: 'user', content },
  ]
}

/** The responses-form input; an attachment comes before the text as an image part. */
export function buildChatInput(
  topic: Topic,
  question: string,
  history: readonly ChatHistoryEntry[],
  thinkingType: ThinkingType,
  options: StreamOptions = {},
) {
  const { system, user } = promptTexts(topic, question, history, thinkingType, options)
  const parts: Record<string, string>[] = []
  if (options.attachment) parts.push({ type: 'input_image', image_url: options.attachment })
  parts.push({ type: 'input_text', text: user })
  return [
    { role: 'system', content: [{ type: 'input_text', text: system }] },
    { role: 'user', content: parts },
  ]
}

/** The streamed request body for the form the URL selects; members in wire order. */
export function buildChatRequestBody(
  url: string,
  topic: Topic,
  question: string,
  history: readonly ChatHistoryEntry[],
  stream: boolean,
  options: StreamOptions = {},
) {
  const { model, temperature } = readLlmConfig()
  const thinkingType = options.thinkingType ?? 'disabled'
  if (isResponsesEndpoint(url)) {
    return {
      model,
      temperature,
      stream,
      thinking: { type: thinkingType },
      reasoning: {
        effort: thinkingType === 'disabled' ? 'minimal' : (options.reasoningEffort ?? 'medium'),
      },
      input: buildChatInput(topic, question, history, thinkingType, options),
    }
  }
  return {
    model,
    temperature,
    stream,
    messages: buildChatMessages(topic, question, history, thinkingType, options),
  }
}

/**
 * Asks the model for a chat answer about `topic` and hands it over piece by piece (`streamLlm`).
 * Exactly one of `onDone` (also on abort, with the text so far) and `onError` is called; the
 * promise then resolves with the whole text or rejects.
 */
export function streamLlmChat(
  topic: Topic,
  question: string,
  history: readonly ChatHistoryEntry[],
  callbacks: StreamCallbacks,
  options: StreamOptions = {},
): Promise<string> {
  const config = readLlmConfig()
  const headers = buildLlmHeaders(config.apiKey, 'text/event-stream')
  const body = JSON.stringify(
    buildChatRequestBody(config.url, topic, question, history, true, options),
  )
  return streamLlm(config.url, headers, body, callbacks)
}
