import { invoke, isInsideHost } from './bridge'
import { uploadInPieces } from './files'

/** Argument "payload" of the host command `proxy_volc_asr`. */
export interface VolcAsrProxyPayload {
  /** "submit" or "query". */
  endpoint: 'submit' | 'query'
  headers: Record<string, string>
  body: string
}

/** Argument "payload" of the host commands `proxy_llm` and `start_proxy_llm_stream`. */
export interface LlmProxyPayload {
  /** The configured model URL; the host maps it by its ending. */
  apiUrl: string
  /** Request headers sent upstream, name to value. */
  headers: Record<string, string>
  /** Request body, sent unchanged. */
  body: string
}

/** Answer of the host's one-shot relays; header names are lower case. */
export interface ProxyResponse {
  status: number
  headers: Record<string, string>
  body: string
}

/** Answer of the host command `open_relay_body`: an upload for one relay call's body. */
export interface RelayBodyUpload {
  /** Named by the relay call as its argument "bodyUpload"; good for one call. */
  id: string
  /** Where the body is sent, in pieces (see `uploadInPieces`). */
  url: string
}

/**
 * Bodies longer than this many UTF-16 units go to the host through an upload address rather than
 * inside the call's message, whose transfer costs WebKit two to three times the text. Shorter ones
 * keep the message: the wire is the same either way.
 */
export const relayUploadUnits = 2 ** 20

/**
 * Calls a relay command with `payload`. A long body is uploaded first and the call names the
 * upload, with an empty body in its payload; the answer is the same either way.
 */
async function invokeRelay<T>(
  command: string,
  payload: { body: string },
  args: Record<string, unknown> = {},
): Promise<T> {
  if (payload.body.length <= relayUploadUnits) return invoke<T>(command, { ...args, payload })
  const upload = await invoke<RelayBodyUpload>('open_relay_body')
  await uploadInPieces(upload.url, payload.body)
  return invoke<T>(command, { ...args, payload: { ...payload, body: '' }, bodyUpload: upload.id })
}

/** The speech relay: one request to the service's submit or query endpoint. */
export function proxyVolcAsr(payload: VolcAsrProxyPayload): Promise<ProxyResponse> {
  return invokeRelay<ProxyResponse>('proxy_volc_asr', payload)
}

/** The model relay: one request, its whole answer. */
export function proxyLlm(payload: LlmProxyPayload): Promise<ProxyResponse> {
  return invokeRelay<ProxyResponse>('proxy_llm', payload)
}

/**
 * The streamed model relay: resolves with null once the host took the call; the answer then
 * arrives as "llm_stream_chunk", "llm_stream_error" and "llm_stream_done" events carrying
 * `requestId`.
 */
export function startProxyLlmStream(requestId: string, payload: LlmProxyPayload): Promise<null> {
  return invokeRelay<null>('start_proxy_llm_stream', payload, { requestId })
}

/** True when the URL is one of the host's model relay paths. */
export function isLlmProxyPath(url: string): boolean {
  return url.startsWith('/api/llm/')
}

/** The value of the first header whose name matches without regard to case; "" when none. */
export function findHeaderValue(headers: Record<string, string>, name: string): string {
  const wanted = name.toLowerCase()
  for (const [key, value] of Object.entries(headers)) {
    if (key.toLowerCase() === wanted) return value
  }
  return ''
}

/**
 * Where one request goes. `url` is where it is posted outside the relay; a speech request always
 * has a relay endpoint, a model request only when its URL is a relay path.
 */
export type RelayRoute =
  | { service: 'speech'; endpoint: 'submit' | 'query'; url: string }
  | { service: 'model'; url: string }

/**
 * The one switch between relay and direct fetch: inside the host the relay carries every speech
 * request and the model requests to relay paths; everything else is fetched by the page.
 */
export function goesThroughRelay(route: RelayRoute): boolean {
  return isInsideHost() && (route.service === 'speech' || isLlmProxyPath(route.url))
}

/** One answered POST, whichever way it went. */
export interface PostedAnswer {
  status: number
  /** A header of the answer by name, without regard to case; "" when absent. */
  header: (name: string) => string
  text: () => Promise<string>
}

/**
 * POSTs one request through the relay or directly, as `goesThroughRelay` decides. A relay
 * rejection (a plain text) passes through unchanged.
 */
export async function postOnce(
  route: RelayRoute,
  headers: Record<string, string>,
  body: string,
): Promise<PostedAnswer> {
  if (goesThroughRelay(route)) {
    const answer =
      route.service === 'speech'
        ? await proxyVolcAsr({ endpoint: route.endpoint, headers, body })
        : await proxyLlm({ apiUrl: route.url, headers, body })
    const answerHeaders = answer.headers ?? {}
    const text = typeof answer.body === 'string' ? answer.body : ''
    return {
      status: answer.status,
      header: (name) => findHeaderValue(answerHeaders, name),
      text: () => Promise.resolve(text),
    }
  }
  const response = await fetch(route.url, { method: 'POST', headers, body })
  return {
    status: response.status,
    header: (name) => response.headers.get(name) ?? '',
    text: () => response.text(),
  }
}
