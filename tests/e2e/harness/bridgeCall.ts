// One command call from the real host's page through the bridge, its rejection as a value.
import type { HostSession } from './host'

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
