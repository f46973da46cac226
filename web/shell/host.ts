/**
 * The page's only door to the host. Inside the host the bridge object `window.__ORVANTA_HOST__`
 * exists before any page script runs; in a plain browser it is absent and every call here
 * rejects, so callers test `isInsideHost()` first.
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

export type DragDropEvent =
  | { type: 'enter'; paths: string[] }
  | { type: 'over' }
  | { type: 'leave' }
  | { type: 'drop'; paths: string[] }

/** The window's drag-and-drop events: files dropped on the window, with their absolute paths. */
export function onDragDropEvent(handler: (event: HostEvent<DragDropEvent>) => void) {
  return listen<DragDropEvent>('orvanta://drag-drop', handler)
}

/** Reads a whole file the user dropped or chose; the bytes travel through the page's scheme. */
export async function readFile(path: string): Promise<Uint8Array> {
  const { url } = await invoke<{ url: string }>('plugin:fs|read_file', { path })
  const response = await fetch(url)
  if (!response.ok) throw `read_file failed: ${response.status}`
  return new Uint8Array(await response.arrayBuffer())
}

/** Writes a text file as UTF-8 at a path the user chose. */
export function writeTextFile(path: string, contents: string): Promise<void> {
  return invoke<null>('plugin:fs|write_text_file', { path, contents }).then(() => undefined)
}

export type DialogFilter = { name: string; extensions: string[] }
export type SaveDialogOptions = { title?: string; defaultPath?: string; filters?: DialogFilter[] }

/** The native save dialog: the chosen absolute path, or null when the user cancels. */
export function save(options: SaveDialogOptions = {}): Promise<string | null> {
  return invoke<string | null>('plugin:dialog|save', { options })
}
