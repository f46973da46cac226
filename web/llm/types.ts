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
