// The course library's load in the real host when the profile's database does not answer for a
// few seconds at start (a network share, a disk that stalls): the whole file, or the page that
// holds the library's index alone. The window says it is retrying and writes nothing; once the
// reads answer the library shows in the same session as stored (lecture ids not in name order, a
// lecture open), and a change and a restart keep the order, the open lecture and every notes text.
import { execFile } from 'node:child_process'
import { cpSync, lstatSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { promisify } from 'node:util'
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'
import { storageDatabase } from './harness/failingStorage'
import { HostSession, isAlive } from './harness/host'
import { libraryKey, readDatabaseValue, readLibraryFromDatabase } from './harness/storedLibrary'
import { storeAndReload } from './transcriptionHostPage'
import { libraryUnreadableText } from '../../web/shell/UnreadableTopicsNotice'
import { makeTopic } from '../../web/testing/testTopic'
import type { Topic } from '../../web/store/types'

const run = promisify(execFile)
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))
const indexKey = 'orvanta-topic-index'
// The host's database page size.
const pageSize = 65536

// Ids not in name order, so that an order rebuilt from the keys shows.
const library: Topic[] = [
  ['m', '概率论 第一讲'],
  ['b', '概率论 第二讲'],
  ['x', '概率论 第三讲'],
].map(([id, title]) =>
  makeTopic({
    id,
    title,
    transcripts: Array.from({ length: 60 }, (_, i) => ({
      id: `${id}-${i}`,
      startTime: i,
      endTime: i + 1,
      text: `第${i}句 条件概率与贝叶斯公式`,
    })),
    notes: Array.from({ length: 30 }, (_, i) => `<p>${title} 笔记第${i + 1}段</p>`).join(''),
  }),
)
const opened = 'b'
const ids = library.map((t) => t.id)

async function until<T>(what: string, probe: () => Promise<T | undefined | null | false>) {
  for (const started = Date.now(); Date.now() - started < 90_000; await sleep(50)) {
    const value = await probe().catch(() => undefined)
    if (value) return value
  }
  throw new Error(`timed out waiting for ${what}`)
}

const running = new Set<HostSession>()
const profiles = new Set<string>()
async function start(dataDir?: string, env?: Record<string, string>) {
  const host = await HostSession.start({ dataDir, env })
  running.add(host)
  profiles.add(host.dataDir)
  return host
}
// Ended as a student closes it (SIGTERM flushes what the page handed over), then the driver.
async function stop(host: HostSession) {
  if (!running.delete(host)) return
  const pid = host.hostPid()
  process.kill(pid, 'SIGTERM')
  await until('the host ended', async () => !isAlive(pid))
  await host.stop({ keepData: true })
}
afterEach(async () => {
  for (const host of [...running]) await stop(host)
})

const sidebar = (host: HostSession) =>
  host.session.run<string[]>(
    `async () => [...document.querySelectorAll('[data-sidebar] [data-topic-id]')].map((e) => e.getAttribute('data-topic-id'))`,
  )
const openId = (host: HostSession) =>
  host.session.run<string | null>(
    `async () => document.querySelector('[data-sidebar] [data-topic-id][aria-current="true"]')?.getAttribute('data-topic-id') ?? null`,
  )
const loadNotice = (host: HostSession) =>
  host.session.run<string | null>(
    `async () => document.querySelector('[data-library-load-failure]')?.textContent ?? null`,
  )
const notesShown = (host: HostSession) =>
  host.session.run<string>(`async () => document.querySelector('.ProseMirror')?.innerText ?? ''`)

async function openLecture(host: HostSession, id: string) {
  await host.session.run<void>(
    `async (id) => document.querySelector('[data-sidebar] [data-topic-id="' + id + '"]').click()`,
    id,
  )
  await until(`lecture ${id} open`, async () => (await openId(host)) === id)
}

// The open lecture's notes are shown whole: its first and last paragraph.
async function expectNotesOf(host: HostSession, id: string) {
  const topic = library.find((t) => t.id === id)
  const paragraphs = (topic?.notes ?? '').split('</p>').filter(Boolean)
  const [first, last] = [paragraphs[0], paragraphs.at(-1)].map((p) => p?.replace('<p>', '') ?? '')
  await until(`the notes of ${id}`, async () => {
    const text = await notesShown(host)
    return text.includes(first ?? '') && text.includes(last ?? '')
  })
}

// The library on disk: order, open lecture and every notes text.
async function expectStored(dataDir: string, active: string) {
  const stored = JSON.parse((await readLibraryFromDatabase(dataDir)) ?? 'null') as {
    state: { topics: Topic[]; activeTopicId: string | null }
  }
  expect(stored.state.topics.map((t) => t.id)).toEqual(ids)
  expect(stored.state.activeTopicId).toBe(active)
  expect(Object.fromEntries(stored.state.topics.map((t) => [t.id, t.notes]))).toEqual(
    Object.fromEntries(library.map((t) => [t.id, t.notes])),
  )
}

let work = ''
let readFault = ''
let template = ''

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), 'orvanta-load-e2e-'))
  readFault = join(work, 'read_fault.so')
  await run('cc', [
    ...['-shared', '-fPIC', '-O2', '-o', readFault],
    ...[resolve('tests/e2e/tools/read_fault.c'), '-ldl'],
  ])
  const host = await start()
  template = host.dataDir
  await storeAndReload(host, libraryKey, {
    state: { topics: library, activeTopicId: 'm' },
    version: 6,
  })
  await until('the lectures listed', async () => (await sidebar(host)).length === ids.length)
  // The first change stores the library as entries, notes and heads.
  await openLecture(host, opened)
  await until('the index on disk', async () => {
    const text = await readDatabaseValue(template, indexKey)
    const index = JSON.parse(text ?? 'null') as { after?: string; heads?: string[] } | null
    return index?.after?.includes(`"activeTopicId":"${opened}"`) && index.heads?.length === 3
  })
  await stop(host)
  await expectStored(template, opened)
}, 180_000)
afterAll(() => {
  for (const dataDir of profiles) rmSync(dataDir, { recursive: true, force: true })
  rmSync(work, { recursive: true, force: true })
})

function profileCopy(): string {
  const dataDir = mkdtempSync(join(tmpdir(), 'orvanta-e2e-'))
  // The running host's socket is no part of the profile.
  cpSync(template, dataDir, { recursive: true, filter: (path) => !lstatSync(path).isSocket() })
  profiles.add(dataDir)
  return dataDir
}

// The byte range of the database page that holds the index's row.
async function indexPage(dataDir: string): Promise<[number, number]> {
  await run('sqlite3', [storageDatabase(dataDir), 'PRAGMA wal_checkpoint(TRUNCATE)'])
  const text = (await readDatabaseValue(dataDir, indexKey)) ?? ''
  const at = readFileSync(storageDatabase(dataDir)).indexOf(
    Buffer.from(text.slice(0, 120), 'utf16le'),
  )
  expect(at).toBeGreaterThan(0)
  const first = Math.floor(at / pageSize) * pageSize
  return [first, first + pageSize]
}

describe.each([
  { stalls: 'the whole database file', range: async () => [0, 1 << 40] as [number, number] },
  { stalls: "the page of the library's index alone", range: indexPage },
])('reads of $stalls failing at start for a few seconds', ({ range }) => {
  it('shows the library in the same session once they answer; a change and a restart keep it', async () => {
    const dataDir = profileCopy()
    const [first, end] = await range(dataDir)
    const flag = join(work, `stalled-${first}`)
    writeFileSync(flag, '')
    const host = await start(dataDir, {
      LD_PRELOAD: readFault,
      ORVANTA_E2E_READ_FAULT: `${flag}:${first}:${end}`,
    })
    // The window is up and says so; nothing of the library is shown nor written meanwhile.
    await until(
      'the retrying notice',
      async () => (await loadNotice(host)) === libraryUnreadableText,
    )
    expect(await sidebar(host)).toEqual([])

    rmSync(flag)
    await until('the library shown', async () => (await sidebar(host)).length === ids.length)
    expect(await sidebar(host)).toEqual(ids)
    expect(await openId(host)).toBe(opened)
    expect(await loadNotice(host)).toBeNull()
    await expectNotesOf(host, opened)

    // A change: another lecture opened.
    await openLecture(host, 'x')
    await expectNotesOf(host, 'x')
    await stop(host)
    await expectStored(dataDir, 'x')

    const again = await start(dataDir)
    await until('the library shown', async () => (await sidebar(again)).length === ids.length)
    expect(await sidebar(again)).toEqual(ids)
    expect(await openId(again)).toBe('x')
    for (const id of ids) {
      await openLecture(again, id)
      await expectNotesOf(again, id)
    }
  })
})
