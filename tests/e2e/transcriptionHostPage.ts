// Reaching into the real host's page from a scenario: its persisted stores, its media database,
// its import picker, and the page's transcription modules run beside the application.
import type { Topic } from '../../web/store/types'
import type { HostSession } from './harness/host'
import { libraryKey, readLibrary, seedLibrary } from './harness/storedLibrary'

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))

// The stores persist through the page's storage adapter: the host's own storage when it offers
// one, else the web view's localStorage.
const pageStorage = '(window.__ORVANTA_STORAGE__ ?? window.localStorage)'

export async function readStored<T>(host: HostSession, key: string): Promise<T | null> {
  if (key === libraryKey) return readLibrary<T>(host)
  const text = await host.session.execute<string | null>(
    `return ${pageStorage}.getItem(arguments[0])`,
    key,
  )
  return text === null ? null : (JSON.parse(text) as T)
}

/** Writes a store's record and reloads the page, so that the application starts from it. */
export async function storeAndReload(host: HostSession, key: string, record: unknown) {
  if (key === libraryKey) await seedLibrary(host, record)
  else
    await host.session.execute(
      `${pageStorage}.setItem(arguments[0], arguments[1])`,
      key,
      JSON.stringify(record),
    )
  await host.session.refresh()
  await host.waitForPage()
}

export async function topics(host: HostSession): Promise<Topic[]> {
  const record = await readLibrary<{ state: { topics: Topic[] } }>(host)
  return record?.state.topics ?? []
}

export async function waitFor<T>(
  what: string,
  probe: () => Promise<T | undefined | null | false>,
  timeoutMs = 120_000,
): Promise<T> {
  const end = Date.now() + timeoutMs
  for (;;) {
    const value = await probe()
    if (value) return value
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
    await sleep(250)
  }
}

/** The topic that appears besides `known`, once it exists. */
export function newTopic(host: HostSession, known: Set<string>): Promise<Topic> {
  return waitFor('a new topic', async () => (await topics(host)).find((t) => !known.has(t.id)))
}

export async function topicById(host: HostSession, id: string): Promise<Topic> {
  const topic = (await topics(host)).find((t) => t.id === id)
  if (!topic) throw new Error(`no topic ${id}`)
  return topic
}

const finished = new Set(['done', 'error', 'upload_error'])

export function topicFinished(host: HostSession, id: string): Promise<Topic> {
  return waitFor(`topic ${id} to finish`, async () => {
    const topic = await topicById(host, id)
    return finished.has(topic.audioStatus) ? topic : undefined
  })
}

async function webdriver<T>(host: HostSession, method: string, path: string, body: unknown) {
  const { base, id } = host.session
  const response = await fetch(`${base}/session/${id}${path}`, {
    method,
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify(body),
  })
  const json = (await response.json()) as { value: T & { message?: string } }
  if (!response.ok) throw new Error(`WebDriver ${path}: ${json.value.message ?? response.status}`)
  return json.value
}

/**
 * Hands `paths` to the file input matched by `selector`, as the picker does: the page gets
 * disk-backed Files and a change event.
 */
export async function chooseFiles(host: HostSession, selector: string, paths: string[]) {
  const element = await webdriver<Record<string, string>>(host, 'POST', '/element', {
    using: 'css selector',
    value: selector,
  })
  const elementId = Object.values(element)[0]
  await webdriver(host, 'POST', `/element/${elementId}/value`, { text: paths.join('\n') })
}

/** The MP3 the media store holds for a topic, as base64, or null. */
export function storedAudio(host: HostSession, topicId: string): Promise<string | null> {
  return host.session.run<string | null>(
    `async (key) => {
      const db = await new Promise((resolve, reject) => {
        const open = indexedDB.open('orvanta-media-storage')
        open.onsuccess = () => resolve(open.result)
        open.onerror = () => reject(open.error)
      })
      try {
        if (!db.objectStoreNames.contains('audios')) return null
        const blob = await new Promise((resolve, reject) => {
          const get = db.transaction('audios').objectStore('audios').get(key)
          get.onsuccess = () => resolve(get.result)
          get.onerror = () => reject(get.error)
        })
        if (!blob) return null
        const bytes = new Uint8Array(await blob.arrayBuffer())
        let text = ''
        for (let i = 0; i < bytes.length; i += 0x8000)
          text += String.fromCharCode(...bytes.subarray(i, i + 0x8000))
        return btoa(text)
      } finally {
        db.close()
      }
    }`,
    `audio:${topicId}`,
  )
}

/** Runs the built page script (see transcriptionHostBundle.ts) once in the current page. */
export async function installPageScript(host: HostSession, code: string, globalName: string) {
  await host.session.execute(`if (!window[arguments[0]]) (0, eval)(arguments[1])`, globalName, code)
}
