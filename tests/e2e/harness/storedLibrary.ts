import { execFile } from 'node:child_process'
import { readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { promisify } from 'node:util'

// The course library as the page stores it, for scenarios that read or seed it. Inside the host it
// is one entry per topic, its notes and its head apart, and an index (web/store/libraryStorage.ts); in a plain
// browser, and in profiles from before the entries, it is one value. Every probe of the stored library goes
// through here, so none depends on which layout it meets.

/** The library's one-value key: a plain browser's layout, and what a seed writes. */
export const libraryKey = 'orvanta-topic-storage'

interface LibraryRead {
  /** The keys the library occupies, so that it can be removed whole. */
  keys: string[]
  /** The stored text as one value would hold it, or null when nothing is stored. */
  text: string | null
}

/**
 * Source of an async (get) => {keys, text}: the one reading of the layout, evaluated both in the
 * page and here (over the database file). Entries the index lists but the storage lacks are left
 * out, as the page leaves them out.
 */
export const readingSource = `async (get) => {
  const single = 'orvanta-topic-storage'
  const indexText = await get('orvanta-topic-index')
  if (indexText === null) return { keys: [single], text: await get(single) }
  const index = JSON.parse(indexText)
  const places = index.notes ?? {}
  const heads = index.heads ?? []
  const keys = [single, 'orvanta-topic-index']
  const texts = []
  for (const name of index.topics) {
    keys.push('orvanta-topic-entry:' + name)
    // A head repeats part of its entry for the start; the text is the entries'.
    if (heads.includes(name)) keys.push('orvanta-topic-head:' + name)
    const text = await get('orvanta-topic-entry:' + name)
    if (text === null) continue
    // Notes kept apart stand as null in their topic's text, at the place the index names.
    const at = Object.hasOwn(places, name) ? places[name] : undefined
    if (at === undefined) {
      texts.push(text)
      continue
    }
    keys.push('orvanta-topic-notes:' + name)
    const notes = await get('orvanta-topic-notes:' + name)
    texts.push(notes === null ? text : text.slice(0, at) + JSON.stringify(notes) + text.slice(at + 4))
  }
  return { keys, text: index.before + '[' + texts.join(',') + ']' + index.after }
}`

/** Reads the stored library through `get`, a reader of one key (e.g. over the database file). */
export const readLibraryWith = (0, eval)(readingSource) as (
  get: (key: string) => Promise<string | null> | string | null,
) => Promise<LibraryRead>

// The storage the page's stores use: the host's own when it offers one, else localStorage.
const pageStorage = '(window.__ORVANTA_STORAGE__ ?? window.localStorage)'

interface PageDriver {
  session: { run<T>(body: string, ...args: unknown[]): Promise<T> }
}

/** The stored library's text in the page, as one value would hold it, or null. */
export function readLibraryText(host: PageDriver): Promise<string | null> {
  return host.session.run<string | null>(
    `async () => {
      const storage = ${pageStorage}
      return (await (${readingSource})((key) => storage.getItem(key))).text
    }`,
  )
}

/** The stored library record {state, version}, parsed, or null. */
export async function readLibrary<T = { state: { topics: unknown[]; activeTopicId: unknown } }>(
  host: PageDriver,
): Promise<T | null> {
  const text = await readLibraryText(host)
  return text === null ? null : (JSON.parse(text) as T)
}

/**
 * Replaces the stored library with `record` (a record, or its exact text) as one value, the way a
 * profile from before the entries holds it; the page takes it over at its next load. Reload the
 * page after it: the running page still believes its own entries are stored.
 */
export function seedLibrary(host: PageDriver, record: unknown): Promise<void> {
  return host.session.run<void>(
    `async (text) => {
      const storage = ${pageStorage}
      const { keys } = await (${readingSource})((key) => storage.getItem(key))
      for (const key of keys) storage.removeItem(key)
      storage.setItem('${libraryKey}', text)
    }`,
    typeof record === 'string' ? record : JSON.stringify(record),
  )
}

/**
 * Replaces the stored library with an index and entries given as they are to be stored, text for
 * text (damaged ones included), as the host's storage holds a library. Reload the page after it.
 */
export function seedLibraryEntries(
  host: PageDriver,
  layout: { before: string; after: string; entries: [name: string, text: string][] },
): Promise<void> {
  return host.session.run<void>(
    `async (layout) => {
      const storage = window.__ORVANTA_STORAGE__
      const { keys } = await (${readingSource})((key) => storage.getItem(key))
      for (const key of keys) storage.removeItem(key)
      for (const [name, text] of layout.entries) storage.setItem('orvanta-topic-entry:' + name, text)
      const topics = layout.entries.map(([name]) => name)
      storage.setItem('orvanta-topic-index', JSON.stringify({ before: layout.before, after: layout.after, topics }))
    }`,
    layout,
  )
}

const run = promisify(execFile)
let reads = 0

/**
 * The value stored under `key` in a profile's page-storage database (keys and values are UTF-16LE
 * blobs), or null. Read with the sqlite3 tool while no host holds the profile.
 */
export async function readDatabaseValue(dataDir: string, key: string): Promise<string | null> {
  const out = join(tmpdir(), `orvanta-e2e-read-${process.pid}-${reads++}`)
  const blob = `X'${Buffer.from(key, 'utf16le').toString('hex')}'`
  try {
    const { stdout } = await run('sqlite3', [
      join(dataDir, 'page-storage.sqlite'),
      `SELECT writefile('${out}', value) FROM entries WHERE key = ${blob}`,
    ])
    return stdout.trim() === '' ? null : readFileSync(out).toString('utf16le')
  } finally {
    rmSync(out, { force: true })
  }
}

/** Stores `value` under `key` in a profile's page-storage database, while no host holds it. */
export async function writeDatabaseValue(dataDir: string, key: string, value: string) {
  const blob = (text: string) => `X'${Buffer.from(text, 'utf16le').toString('hex')}'`
  await run('sqlite3', [
    join(dataDir, 'page-storage.sqlite'),
    `INSERT OR REPLACE INTO entries (key, value) VALUES (${blob(key)}, ${blob(value)})`,
  ])
}

/** The library's text as a profile's database holds it (see readLibraryWith), or null. */
export async function readLibraryFromDatabase(dataDir: string): Promise<string | null> {
  return (await readLibraryWith((key) => readDatabaseValue(dataDir, key))).text
}
