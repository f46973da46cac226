import { postOnce } from '../host/relays'
import {
  buildLlmHeaders,
  isResponsesEndpoint,
  llmHttpErrorMessage,
  readLlmConfig,
  type LlmConfig,
} from './llmCommon'

/** First this many UTF-16 code units of an error answer go into the status text. */
const errorDetailLength = 200

/** Text of a successful answer that holds no usable text. */
export const emptyAnswerMessage = 'LLM 返回内容为空'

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
  const answer = await postOnce({ service: 'model', url: config.url }, headers, body)
  const { status } = answer
  const text = await answer.text()
  if (status < 200 || status >= 300) {
    throw new Error(llmHttpErrorMessage(status, text.slice(0, errorDetailLength), 'once'))
  }
  const extracted = extractLlmText(JSON.parse(text))
  if (!isNonBlankText(extracted)) throw new Error(emptyAnswerMessage)
  return extracted
}
