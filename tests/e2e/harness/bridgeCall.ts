// One command call from the real host's page through the bridge, its rejection as a value.
import type { HostSession } from './host'
import { waitFor } from './wait'

export type CallOutcome = { ok: true; value: unknown } | { ok: false; error: unknown }

export function bridgeCall(
  host: HostSession,
  name: string,
  args: Record<string, unknown>,
): Promise<CallOutcome> {
  return host.session.run<CallOutcome>(
    `(name, args) => window.__ORVANTA_HOST__.invoke(name, args).then(
      (value) => ({ ok: true, value }), (error) => ({ ok: false, error }))`,
    name,
    args,
  )
}

/** One bridge call from the page; a rejection comes back as its text. */
export function invoke(host: HostSession, name: string, args: Record<string, unknown>) {
  return host.session.run<unknown>(
    `(name, args) => window.__ORVANTA_HOST__.invoke(name, args).catch((error) => ({ rejected: error }))`,
    name,
    args,
  )
}

/** Sends `text` as the last piece of an upload, as the page's own code does; "" or the refusal. */
export function lastPiece(host: HostSession, url: string, text: string) {
  return host.session.run<string>(
    `async (url, text) => window.__ORVANTA_HOST__.invoke('upload_piece', { url, text, last: true })
      .then(() => '', (error) => error)`,
    url,
    text,
  )
}

/** Waits until `done` holds, checking every 50 ms, for at most `ms`. */
export async function until(what: string, done: () => boolean | Promise<boolean>, ms = 30_000) {
  await waitFor(what, done, { timeoutMs: ms })
}
