// A thin W3C WebDriver client: just the commands our scenarios use.
import { waiting } from './wait'

export class WebDriverError extends Error {
  constructor(
    readonly error: string,
    message: string,
  ) {
    super(`${error}: ${message}`)
  }
}

/** How W3C WebDriver names an element reference inside script arguments. */
const elementKey = 'element-6066-11e4-a52e-4f735466cecf'

/**
 * Source of an async (element) => [x, y] | null: the middle of `element` in the viewport once it
 * stands still, or after about 240 frames wherever it is then; null when it has no box. Still
 * means no unfinished finite animation on it or on a box around it (paused ones too: the UI kit
 * holds a dialog's zoom paused at its start for a frame or two), the same box in two frames
 * running, and nothing else on top of its middle. A click aimed at a box that is still moving or
 * covered lands on something else.
 */
export const settledMiddle = `async (element) => {
  const box = () => {
    if (!element.isConnected) return null
    element.scrollIntoView({ block: 'nearest' })
    const r = element.getBoundingClientRect()
    return r.width > 0 ? [r.x, r.y, r.width, r.height] : null
  }
  const middle = (b) => [b[0] + b[2] / 2, b[1] + b[3] / 2]
  const moving = () =>
    document.getAnimations().some((a) => {
      const target = a.effect?.target
      return a.playState !== 'finished' && a.effect?.getTiming().iterations !== Infinity &&
        target instanceof Element && target.contains(element)
    })
  const onTop = (b) => {
    const hit = document.elementFromPoint(...middle(b))
    return !!hit && element.contains(hit)
  }
  let last = box()
  for (let frame = 0; last && frame < 240; frame++) {
    await new Promise((next) => requestAnimationFrame(next))
    const now = box()
    if (now && now.every((value, k) => value === last[k]) && !moving() && onTop(now))
      return middle(now)
    last = now
  }
  return last && middle(last)
}`

export class WebDriverSession {
  constructor(
    readonly base: string,
    readonly id: string,
  ) {}

  /** Starts the browser; one that has not answered in 90 s (within the hook's 120) fails it. */
  static async create(base: string, capabilities: Record<string, unknown>) {
    const value = await request<{ sessionId: string }>(
      base,
      'POST',
      '/session',
      { capabilities: { alwaysMatch: capabilities } },
      90_000,
    )
    return new WebDriverSession(base, value.sessionId)
  }

  private call<T>(method: string, path: string, body?: unknown, timeoutMs?: number) {
    return request<T>(this.base, method, `/session/${this.id}${path}`, body, timeoutMs)
  }

  title() {
    return this.call<string>('GET', '/title')
  }

  url() {
    return this.call<string>('GET', '/url')
  }

  /** Runs `script` as a function body with `args`; its return value comes back as JSON. */
  execute<T>(script: string, ...args: unknown[]) {
    return this.call<T>('POST', '/execute/sync', { script, args })
  }

  /** Runs an async function body; `arguments[arguments.length - 1]` is the done callback. */
  executeAsync<T>(script: string, ...args: unknown[]) {
    return this.call<T>('POST', '/execute/async', { script, args })
  }

  /** Awaits the promise returned by an async arrow written as `body`. */
  run<T>(body: string, ...args: unknown[]) {
    return this.executeAsync<{ ok: boolean; value?: T; error?: unknown }>(
      `const done = arguments[arguments.length - 1];
       Promise.resolve().then(() => (${body})(...Array.from(arguments).slice(0, -1)))
         .then((value) => done({ ok: true, value }), (error) => done({ ok: false, error: error instanceof Error ? error.message : error }))`,
      ...args,
    ).then((r) => {
      if (!r.ok) throw new PageError(r.error)
      return r.value as T
    })
  }

  /** The first element matching the CSS selector; its reference for `click` and `sendKeys`. */
  async element(selector: string): Promise<string> {
    const found = await this.call<Record<string, string>>('POST', '/element', {
      using: 'css selector',
      value: selector,
    })
    return Object.values(found)[0]!
  }

  /**
   * Clicks an element as the user does: real pointer events, a user gesture to the page. Once it
   * stands still (settledMiddle): the driver refuses an element it finds covered.
   */
  async click(element: string) {
    await this.run(settledMiddle, { [elementKey]: element }).catch(() => undefined)
    return this.call<null>('POST', `/element/${element}/click`, {})
  }

  /** Types `text` into an element as key presses ("\uE007" is Enter). */
  sendKeys(element: string, text: string) {
    return this.call<null>('POST', `/element/${element}/value`, { text })
  }

  screenshot() {
    return this.call<string>('GET', '/screenshot').then((b64) => Buffer.from(b64, 'base64'))
  }

  setTimeouts(timeouts: { script?: number; pageLoad?: number; implicit?: number }) {
    return this.call<null>('POST', '/timeouts', timeouts)
  }

  /**
   * Reloads once no video of the page is still reading its container: in WebKitGTK a navigation
   * that tears such a video down can lock the web process for good (the demuxer's report of the
   * streams waits for the page thread), which is why the page's players wait the same way.
   */
  async refresh() {
    await this.run(
      `() => new Promise((resolve) => {
         const reading = (video) => video.readyState < HTMLMediaElement.HAVE_METADATA &&
           !video.error && video.networkState === HTMLMediaElement.NETWORK_LOADING
         const check = () =>
           [...document.querySelectorAll('video')].some(reading) ? setTimeout(check, 50) : resolve()
         check()
       })`,
    ).catch(() => undefined)
    return this.call<null>('POST', '/refresh', {})
  }

  /** Ends the session; a driver that does not answer within `timeoutMs` fails it. */
  async delete(timeoutMs?: number) {
    await this.call<null>('DELETE', '', undefined, timeoutMs)
  }
}

/** A rejection inside the page, carrying what the page rejected with. */
export class PageError extends Error {
  constructor(readonly value: unknown) {
    super(typeof value === 'string' ? value : JSON.stringify(value))
  }
}

async function request<T>(
  base: string,
  method: string,
  path: string,
  body?: unknown,
  timeoutMs?: number,
): Promise<T> {
  const command = `WebDriver ${method} ${path.replace(/^\/session\/[^/]+/, '/session/…')}`
  return waiting(`the answer to ${command}`, async () => {
    const response = await fetch(base + path, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: timeoutMs === undefined ? undefined : AbortSignal.timeout(timeoutMs),
    }).catch((error: unknown) => {
      if (error instanceof DOMException && error.name === 'TimeoutError')
        throw new WebDriverError('timeout', `no answer to ${command} within ${timeoutMs} ms`)
      throw error
    })
    const json = (await response.json()) as { value: unknown }
    if (!response.ok) {
      const v = json.value as { error?: string; message?: string }
      throw new WebDriverError(v.error ?? String(response.status), v.message ?? '')
    }
    return json.value as T
  })
}
