// The host's two language-model relays as the page sees them through its bridge, for unit tests
// where the real host cannot run: `proxy_llm` and `start_proxy_llm_stream` with the host's path
// mapping, header checks, rejection texts and stream events, forwarding to loopback upstreams.
// Real-host scenarios in tests/e2e drive the C++ relays themselves.

export interface RelayUpstreams {
  /** Origin of the chat-completions service ("/v1/chat/completions" is appended). */
  chat: string
  /** Origin of the responses service ("/api/v3/responses" is appended). */
  responses: string
}

export interface RelayEvent {
  event: string
  payload: unknown
}

type Handler = (event: { payload: unknown }) => void

export interface LlmRelayHost {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>
  listen(event: string, handler: Handler): Promise<() => void>
  /** Every event emitted, in order. */
  readonly events: RelayEvent[]
  /** Subscriptions standing now, per event name. */
  listenerCount(event: string): number
  /** Every command call, in order. */
  readonly calls: { name: string; args: Record<string, unknown> }[]
  /** Resolves once every started stream has emitted its done event. */
  idle(): Promise<void>
}

const tokenPattern = /^[!#$%&'*+\-.^_`|~0-9A-Za-z]+$/
// Horizontal tab and bytes of 0x80 and above are allowed in values.
// eslint-disable-next-line no-control-regex -- the control bytes are what is being checked
const forbiddenValuePattern = /[\x00-\x08\x0A-\x1F\x7F]/

function describe(error: unknown): string {
  if (error instanceof Error) {
    const cause = (error as { cause?: unknown }).cause
    return cause instanceof Error ? `${error.message} (${cause.message})` : error.message
  }
  return String(error)
}

export function createLlmRelayHost(upstreams: () => RelayUpstreams): LlmRelayHost {
  const listeners = new Map<string, Set<Handler>>()
  const events: RelayEvent[] = []
  const calls: { name: string; args: Record<string, unknown> }[] = []
  const running = new Set<Promise<void>>()

  const emit = (event: string, payload: unknown) => {
    events.push({ event, payload })
    for (const handler of [...(listeners.get(event) ?? [])]) handler({ payload })
  }

  function resolveEndpoint(apiUrl: string): string {
    const path = apiUrl.trim().toLowerCase()
    if (path.endsWith('/api/llm/responses')) return `${upstreams().responses}/api/v3/responses`
    if (path.endsWith('/api/llm/chat/completions')) return `${upstreams().chat}/v1/chat/completions`
    throw 'invalid llm api url'
  }

  function checkHeaders(headers: Record<string, string>): Headers {
    const result = new Headers()
    for (const [name, value] of Object.entries(headers)) {
      if (!tokenPattern.test(name)) throw `invalid header name: ${name}`
      if (forbiddenValuePattern.test(value)) throw `invalid header value: ${name}`
      result.set(name, value)
    }
    return result
  }

  function readPayload(args: Record<string, unknown>) {
    const payload = args.payload as
      { apiUrl?: unknown; headers?: unknown; body?: unknown } | undefined
    if (typeof payload !== 'object' || payload === null) throw 'invalid args `payload`: missing'
    if (typeof payload.apiUrl !== 'string') throw 'missing field `apiUrl`'
    if (typeof payload.headers !== 'object' || payload.headers === null)
      throw 'missing field `headers`'
    if (typeof payload.body !== 'string') throw 'missing field `body`'
    const url = resolveEndpoint(payload.apiUrl)
    return {
      url,
      headers: checkHeaders(payload.headers as Record<string, string>),
      body: payload.body,
    }
  }

  async function proxyLlm(args: Record<string, unknown>) {
    const { url, headers, body } = readPayload(args)
    let response: Response
    try {
      response = await fetch(url, { method: 'POST', headers, body })
    } catch (error) {
      throw `request failed: ${describe(error)}`
    }
    const answerHeaders: Record<string, string> = {}
    response.headers.forEach((value, name) => {
      answerHeaders[name] = /^[\x20-\x7E\t]*$/.test(value) ? value : ''
    })
    let text: string
    try {
      text = new TextDecoder().decode(await response.arrayBuffer())
    } catch (error) {
      throw `read body failed: ${describe(error)}`
    }
    return { status: response.status, headers: answerHeaders, body: text }
  }

  async function stream(requestId: string, url: string, headers: Headers, body: string) {
    const fail = (message: string) => {
      emit('llm_stream_error', { requestId, message })
      emit('llm_stream_done', { requestId })
    }
    let response: Response
    try {
      response = await fetch(url, { method: 'POST', headers, body })
    } catch (error) {
      fail(`request failed: ${describe(error)}`)
      return
    }
    if (response.status < 200 || response.status >= 300) {
      try {
        const text = new TextDecoder().decode(await response.arrayBuffer())
        fail(`upstream ${response.status}: ${Array.from(text).slice(0, 200).join('')}`)
      } catch {
        fail(`upstream ${response.status}`)
      }
      return
    }
    const decoder = new TextDecoder()
    try {
      if (response.body) {
        const reader = response.body.getReader()
        for (;;) {
          const { done, value } = await reader.read()
          if (done) break
          const chunk = decoder.decode(value, { stream: true })
          if (chunk) emit('llm_stream_chunk', { requestId, chunk })
        }
      }
      const rest = decoder.decode()
      if (rest) emit('llm_stream_chunk', { requestId, chunk: rest })
    } catch (error) {
      fail(`read stream failed: ${describe(error)}`)
      return
    }
    emit('llm_stream_done', { requestId })
  }

  return {
    events,
    calls,
    async invoke(name, args = {}) {
      calls.push({ name, args })
      if (name === 'proxy_llm') return proxyLlm(args)
      if (name === 'start_proxy_llm_stream') {
        if (typeof args.requestId !== 'string') throw 'invalid args `requestId`: missing'
        const { url, headers, body } = readPayload(args)
        // The host answers before anything is sent upstream.
        const task = new Promise<void>((resolve) => setTimeout(resolve, 0))
          .then(() => stream(args.requestId as string, url, headers, body))
          .finally(() => running.delete(task))
        running.add(task)
        return null
      }
      throw `Command ${name} not found`
    },
    async listen(event, handler) {
      const set = listeners.get(event) ?? new Set<Handler>()
      listeners.set(event, set)
      set.add(handler)
      return () => void set.delete(handler)
    },
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
    async idle() {
      while (running.size > 0) await Promise.all([...running])
    },
  }
}
