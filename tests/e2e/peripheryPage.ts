// Acting in the real host's page as a user: real clicks and keys (xdotool), waits on what the page
// shows, and pictures taken once the page stands still.
import { mkdirSync, writeFileSync } from 'node:fs'
import { join, resolve } from 'node:path'
import { clickInPage, pressKeys, xdotool } from './harness/desktop'
import type { HostSession } from './harness/host'
import { waitFor } from './transcriptionHostPage'

const results = resolve('test-results')

/** Puts blobs into the page's media database under the keys the import uses: [store, key, bytes, type]. */
export async function seedMedia(host: HostSession, entries: [string, string, Buffer, string][]) {
  await host.session.run(
    `async (entries) => {
       const db = await new Promise((resolve, reject) => {
         const open = indexedDB.open('orvanta-media-storage', 1)
         open.onupgradeneeded = () => {
           for (const name of ['videos', 'audios'])
             if (!open.result.objectStoreNames.contains(name)) open.result.createObjectStore(name)
         }
         open.onsuccess = () => resolve(open.result)
         open.onerror = () => reject(open.error)
       })
       for (const [store, key, b64, type] of entries) {
         const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))
         await new Promise((resolve, reject) => {
           const put = db.transaction(store, 'readwrite').objectStore(store).put(new Blob([bytes], { type }), key)
           put.onsuccess = resolve
           put.onerror = () => reject(put.error)
         })
       }
       db.close()
     }`,
    entries.map(([store, key, bytes, type]) => [store, key, bytes.toString('base64'), type]),
  )
}

export function pageActions(host: () => HostSession) {
  const page = <T>(script: string, ...args: unknown[]) => host().session.execute<T>(script, ...args)
  const savePicture = async (name: string) => {
    const png = await host().session.screenshot()
    mkdirSync(results, { recursive: true })
    writeFileSync(join(results, name), png)
  }
  // A wait that times out leaves a picture of what the page showed then.
  const until = <T>(what: string, probe: () => Promise<T | undefined | null | false>) =>
    waitFor(what, () => probe().catch(() => undefined), 60_000).catch(async (error: unknown) => {
      await savePicture(`timed-out-${what.replace(/[^\w]+/g, '-').slice(0, 60)}.png`).catch(
        () => undefined,
      )
      throw error
    })
  const shown = (selector: string) =>
    page<boolean>(`return !!document.querySelector(arguments[0])`, selector)

  /** A picture once no finite animation runs (the overlays zoom in) and a frame is drawn. */
  async function screenshot(name: string) {
    await until('a still page', () =>
      host().session.run<boolean>(
        `() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() =>
           done(document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getTiming().iterations === Infinity)))))`,
      ),
    )
    await savePicture(name)
  }

  /** A real click on the element of `selector` whose text is `text`. */
  async function clickText(selector: string, text: string) {
    await until(`${selector} reading ${text}`, () =>
      page<boolean>(
        `document.querySelectorAll('[data-e2e-target]').forEach((e) => e.removeAttribute('data-e2e-target'))
         const found = [...document.querySelectorAll(arguments[0])].find((e) => e.textContent.trim() === arguments[1])
         found?.setAttribute('data-e2e-target', '')
         return !!found`,
        selector,
        text,
      ),
    )
    await clickInPage(host().session, '[data-e2e-target]')
  }

  /** Real typing into the field of `selector`, replacing what it held. */
  async function typeInto(selector: string, text: string) {
    await clickInPage(host().session, selector)
    await until(`${selector} focused`, () =>
      page<boolean>(
        'return document.activeElement === document.querySelector(arguments[0])',
        selector,
      ),
    )
    await pressKeys(['ctrl+a', 'BackSpace'])
    await xdotool('type', '--delay', '15', text)
    await until(`${selector} holding what was typed`, () =>
      page<boolean>(
        'return document.querySelector(arguments[0]).value === arguments[1]',
        selector,
        text,
      ),
    )
  }

  /** Waits for a toast reading `text`. */
  const toast = (text: string) =>
    until(`the toast ${text}`, () =>
      page<boolean>(
        `return [...document.querySelectorAll('.ant-message-notice')].some((n) => n.textContent.includes(arguments[0]))`,
        text,
      ),
    )

  /** Real typing at the end of the open lecture's notes. */
  async function typeNotes(text: string) {
    const focused = () =>
      page<boolean>('return document.activeElement?.classList.contains("ProseMirror")')
    const editorText = () =>
      page<string>('return document.querySelector(".ProseMirror").textContent')
    // Under Xvfb a click right after another one elsewhere is now and then not taken: repeated.
    for (let attempt = 0; !(await focused()); attempt++) {
      if (attempt === 5) throw new Error('the editor never took the focus')
      await clickInPage(host().session, '.ProseMirror > p:last-child')
      await until('the editor focused', focused).catch(() => undefined)
    }
    await pressKeys(['ctrl+End'])
    await xdotool('type', '--delay', '20', text)
    await until('the typed text', async () => (await editorText()).includes(text))
  }

  return { page, until, shown, screenshot, clickText, typeInto, toast, typeNotes }
}
