/**
 * The bridge to the host, the one module that touches `window.__ORVANTA_HOST__`. Inside the host
 * the bridge object exists before any page script runs; in a plain browser it is absent and every
 * call here rejects, so callers test `isInsideHost()` first.
 */

export type HostEvent<T> = { payload: T }
export type Unlisten = () => void

interface HostBridge {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>
  listen(event: string, handler: (event: HostEvent<unknown>) => void): Promise<Unlisten>
}

declare global {
  interface Window {
    __ORVANTA_HOST__?: HostBridge
  }
}

function bridge(): HostBridge {
  const host = typeof window === 'undefined' ? undefined : window.__ORVANTA_HOST__
  if (!host) throw new Error('not running inside the host')
  return host
}

/** True when the page runs inside the desktop host. */
export function isInsideHost(): boolean {
  return typeof window !== 'undefined' && window.__ORVANTA_HOST__ !== undefined
}

/**
 * Calls a host command. Resolves with its answer; rejects with the host's plain message text
 * (a string, not an Error).
 */
export function invoke<T>(name: string, args?: Record<string, unknown>): Promise<T> {
  try {
    return bridge().invoke(name, args ?? {}) as Promise<T>
  } catch (error) {
    return Promise.reject(error instanceof Error ? error.message : String(error))
  }
}

/** Subscribes to a host event; resolves with the function that ends the subscription. */
export function listen<T>(
  event: string,
  handler: (event: HostEvent<T>) => void,
): Promise<Unlisten> {
  try {
    return bridge().listen(event, handler as (event: HostEvent<unknown>) => void)
  } catch (error) {
    return Promise.reject(error instanceof Error ? error.message : String(error))
  }
}
