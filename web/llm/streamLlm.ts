import { messageOf } from '../common/failure'
import { generateId } from '../common/ids'
import { listen, type Unlisten } from '../host/bridge'
import { goesThroughRelay, startProxyLlmStream } from '../host/relays'
import { llmHttpErrorMessage } from './llmCommon'
import { createSseReader, type SseReader } from './sse'
import type { LlmStreamChunkPayload, LlmStreamDonePayload, LlmStreamErrorPayload } from './types'

/** What the caller of `streamLlmChat` receives; exactly one of `onDone` and `onError` is called. */
export interface StreamCallbacks {
  /** Aborting ends the call at once, with `onDone` and the text so far. */
  signal?: AbortSignal
  /** Each non-empty piece of answer text, in order. */
  onDelta: (text: string) => void
  /** Each piece of a reasoning summary; never part of the answer text. */
  onThinkingDelta?: (text: string) => void
  /** Once at a normal end or an abort, with the whole answer text. */
  onDone?: (fullText: string) => void
  /** Once with the failure's message. */
  onError?: (message: string) => void
}

const errorDetailLength = 200
/** How often a relayed call looks at its finished flag. */
const relayPollMs = 30

/** Shown when the host refuses to start a relayed stream (its own text stays in the rejection). */
export const relayStartFailedMessage = 'LLM 流式中转失败'
/** A direct answer without a readable body. */
export const emptyStreamMessage = 'SSE 流为空，无法读取模型输出'
/** A direct read failure that is not an error object. */
export const streamReadFailedMessage = 'SSE 读取失败'

function waitForFlag(isSet: () => boolean): Promise<void> {
  return new Promise((resolve) => {
    const test = () => (isSet() ? resolve() : setTimeout(test, relayPollMs))
    test()
  })
}

async function streamThroughHost(
  url: string,
  headers: Record<string, string>,
  body: string,
  callbacks: StreamCallbacks,
): Promise<string> {
  const requestId = generateId()
  const reader = createSseReader(callbacks)
  const { signal } = callbacks
  const unlisteners: Unlisten[] = []
  let finished = false
  let errorText: string | undefined

  const finishStream = () => {
    if (finished) return
    finished = true
    reader.flush()
    callbacks.onDone?.(reader.text)
  }
  const onAbort = () => finishStream()

  try {
    // All three subscriptions stand before the command runs: the host streams at once.
    unlisteners.push(
      await listen<LlmStreamChunkPayload>('llm_stream_chunk', ({ payload }) => {
        if (finished || payload.requestId !== requestId) return
        if (reader.push(payload.chunk)) finishStream()
      }),
    )
    unlisteners.push(
      await listen<LlmStreamErrorPayload>('llm_stream_error', ({ payload }) => {
        if (finished || payload.requestId !== requestId) return
        errorText = payload.message
        finished = true
        callbacks.onError?.(payload.message)
      }),
    )
    unlisteners.push(
      await listen<LlmStreamDonePayload>('llm_stream_done', ({ payload }) => {
        if (finished || payload.requestId !== requestId) return
        finishStream()
      }),
    )
    signal?.addEventListener('abort', onAbort, { once: true })
    if (signal?.aborted) finishStream()
    if (!finished) {
      await startProxyLlmStream(requestId, { apiUrl: url, headers, body })
    }
    await waitForFlag(() => finished)
  } catch (failure) {
    // An abort may already have ended the call with onDone; it stays the one report.
    if (finished && errorText === undefined) return reader.text
    finished = true
    callbacks.onError?.(failure instanceof Error ? failure.message : relayStartFailedMessage)
    throw failure
  } finally {
    signal?.removeEventListener('abort', onAbort)
    for (const unlisten of unlisteners) unlisten()
  }
  if (errorText !== undefined) throw new Error(errorText)
  return reader.text
}

function isAbort(failure: unknown, signal: AbortSignal | undefined): boolean {
  return (
    signal?.aborted === true ||
    (typeof failure === 'object' &&
      failure !== null &&
      (failure as { name?: unknown }).name === 'AbortError')
  )
}

type ReadOutcome = { failure?: unknown }

// Never rejects: an abort counts as the end of the answer, other failures come back.
async function readStream(
  stream: ReadableStream<Uint8Array>,
  reader: SseReader,
  signal: AbortSignal | undefined,
): Promise<ReadOutcome> {
  const bodyReader = stream.getReader()
  const decoder = new TextDecoder()
  try {
    for (;;) {
      const { done, value } = await bodyReader.read()
      if (done) break
      if (reader.push(decoder.decode(value, { stream: true }))) {
        // "[DONE]" ends the answer; nothing after it is read.
        bodyReader.cancel().catch(() => undefined)
        return {}
      }
    }
    if (!reader.push(decoder.decode())) reader.flush()
    return {}
  } catch (failure) {
    return isAbort(failure, signal) ? {} : { failure }
  } finally {
    bodyReader.releaseLock()
  }
}

async function streamDirect(
  url: string,
  headers: Record<string, string>,
  body: string,
  callbacks: StreamCallbacks,
): Promise<string> {
  const { signal } = callbacks
  const reader = createSseReader(callbacks)
  const fail = (message: string): never => {
    callbacks.onError?.(message)
    throw new Error(message)
  }
  const endAfter = (failure: unknown): string => {
    if (isAbort(failure, signal)) {
      callbacks.onDone?.(reader.text)
      return reader.text
    }
    callbacks.onError?.(messageOf(failure) ?? streamReadFailedMessage)
    throw failure
  }

  let response: Response
  try {
    response = await fetch(url, { method: 'POST', headers, body, signal })
  } catch (failure) {
    return endAfter(failure)
  }
  if (response.status < 200 || response.status >= 300) {
    const text = await response.text().catch(() => '')
    return fail(llmHttpErrorMessage(response.status, text.slice(0, errorDetailLength), 'stream'))
  }
  if (!response.body) return fail(emptyStreamMessage)
  const { failure } = await readStream(response.body, reader, signal)
  if (failure !== undefined) return endAfter(failure)
  callbacks.onDone?.(reader.text)
  return reader.text
}

/**
 * Posts one streamed model request and hands the answer over piece by piece.
 *
 * Inside the host, for a relay path, the answer arrives as `start_proxy_llm_stream` events;
 * otherwise the page POSTs the URL and reads the server-sent events itself. Exactly one of
 * `onDone` (also on abort, with the text so far) and `onError` is called; the promise then
 * resolves with the whole text or rejects.
 */
export function streamLlm(
  url: string,
  headers: Record<string, string>,
  body: string,
  callbacks: StreamCallbacks,
): Promise<string> {
  if (goesThroughRelay({ service: 'model', url })) {
    return streamThroughHost(url, headers, body, callbacks)
  }
  return streamDirect(url, headers, body, callbacks)
}
