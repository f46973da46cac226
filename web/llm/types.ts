/** Argument "payload" of the host commands `proxy_llm` and `start_proxy_llm_stream`. */
export interface LlmProxyPayload {
  /** The configured model URL; the host maps it by its ending. */
  apiUrl: string
  /** Request headers sent upstream, name to value. */
  headers: Record<string, string>
  /** Request body, sent unchanged. */
  body: string
}

/** Payload of "llm_stream_chunk": one piece of the upstream answer body. */
export interface LlmStreamChunkPayload {
  requestId: string
  chunk: string
}

/** Payload of "llm_stream_error": the failure of a relayed stream. */
export interface LlmStreamErrorPayload {
  requestId: string
  message: string
}

/** Payload of "llm_stream_done": ends every relayed stream. */
export interface LlmStreamDonePayload {
  requestId: string
}
