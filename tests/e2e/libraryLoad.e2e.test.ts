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

// Rows under a bad sector: a lecture's entry (listed damaged, deleted by the student) and another
// lecture's large head (a long chat), then notes typed in two sound lectures. Every change lands:
// no damaged row holds back another write.
describe('a damaged lecture deleted and a lecture with a damaged head edited', () => {
  const keyBlob = (key: string) => `X'${Buffer.from(key, 'utf16le').toString('hex')}'`
  const sql = async (dataDir: string, query: string) =>
    (await run('sqlite3', [storageDatabase(dataDir), query], { maxBuffer: 64 << 20 })).stdout.trim()
  const chat = (id: string) => {
    const content = Array.from({ length: 4000 }, (_, i) => `${id} 第${i}步：先求边缘分布。`).join(
      '\n',
    )
    const messages = [
      {
        id: `${id}-a`,
        createdAt: 1,
        role: 'ai' as const,
        content,
        format: 'markdown' as const,
        status: 'done' as const,
      },
    ]
    return {
      qaList: messages,
      qaSessions: [{ id: `${id}-s`, title: '会话', messages, createdAt: 1, updatedAt: 2 }],
    }
  }
  const big = (id: string, title: string) =>
    makeTopic({
      id,
      title,
      transcripts: Array.from({ length: 2500 }, (_, i) => ({
        id: `${id}-${i}`,
        startTime: i,
        endTime: i + 1,
        text: `${id} 第${i}句 随机变量的期望与方差`,
      })),
      notes: `<p>${title}的笔记</p>`,
      ...chat(id),
    })
  const lectures = [
    big('dmg', '统计 第一讲'),
    big('hd', '统计 第二讲'),
    makeTopic({ id: 'p', title: '统计 第三讲', notes: '<p>第三讲的笔记</p>' }),
    makeTopic({ id: 'q', title: '统计 第四讲', notes: '<p>第四讲的笔记</p>' }),
  ]
  let seeded = ''

  beforeAll(async () => {
    const host = await start()
    seeded = host.dataDir
    await storeAndReload(host, libraryKey, {
      state: { topics: lectures, activeTopicId: 'p' },
      version: 6,
    })
    await until('the lectures listed', async () => (await sidebar(host)).length === 4)
    await openLecture(host, 'q')
    await until('the heads on disk', async () => {
      const index = JSON.parse((await readDatabaseValue(seeded, indexKey)) ?? 'null') as {
        heads?: string[]
      } | null
      return index?.heads?.includes('dmg') && index.heads.includes('hd')
    })
    await stop(host)
  }, 180_000)

  // The first page of each row's value past its own page, overwritten as a bad sector leaves it
  // (all found before any is damaged: the database's page list no longer reads after).
  async function badSectors(dataDir: string, keys: string[], besides: string[]) {
    await sql(dataDir, 'PRAGMA wal_checkpoint(TRUNCATE)')
    const file = readFileSync(storageDatabase(dataDir))
    const overflow = (
      await sql(
        dataDir,
        "SELECT pageno FROM dbstat WHERE name = 'entries' AND pagetype = 'overflow' ORDER BY path",
      )
    )
      .split('\n')
      .map(Number)
    const values = new Map<string, Buffer>()
    for (const key of [...keys, ...besides])
      values.set(key, Buffer.from((await readDatabaseValue(dataDir, key)) ?? '', 'utf16le'))
    const firsts: number[] = []
    for (const key of keys) {
      const value = values.get(key) ?? Buffer.alloc(0)
      // A page of this row's chain alone: a head repeats much of its entry's text.
      const first = overflow.find((page) => {
        const at = (page - 1) * pageSize + 4
        const bytes = file.subarray(at, at + 512)
        return (
          value.includes(bytes) && [...values].every(([k, v]) => k === key || !v.includes(bytes))
        )
      })
      expect(first, key).toBeDefined()
      firsts.push(first ?? 0)
    }
    for (const page of firsts) file.fill(0xff, (page - 1) * pageSize, page * pageSize)
    writeFileSync(storageDatabase(dataDir), file)
    for (const key of keys)
      await expect(
        sql(dataDir, `SELECT hex(value) FROM entries WHERE key = ${keyBlob(key)}`),
      ).rejects.toThrow(/malformed/)
  }

  const typeNotes = async (host: HostSession, text: string) => {
    // The editor kit loads after the lecture opens.
    await until('the notes editor', () =>
      host.session.run<boolean>(`async () => !!document.querySelector('.ProseMirror')`),
    )
    await host.session.run<void>(
      `async (text) => {
        const editor = document.querySelector('.ProseMirror')
        editor.focus()
        const range = document.createRange()
        range.selectNodeContents(editor)
        range.collapse(false)
        const selection = window.getSelection()
        selection.removeAllRanges()
        selection.addRange(range)
        document.execCommand('insertText', false, text)
      }`,
      text,
    )
    await until('the typed text', async () => (await notesShown(host)).includes(text))
  }

  it('removes the damaged lecture, and keeps every other change through a close and a restart', async () => {
    const dataDir = mkdtempSync(join(tmpdir(), 'orvanta-e2e-'))
    cpSync(seeded, dataDir, { recursive: true, filter: (path) => !lstatSync(path).isSocket() })
    profiles.add(dataDir)
    // The entry of hd is read to tell its head's pages from its own; it is left whole.
    await badSectors(
      dataDir,
      ['orvanta-topic-entry:dmg', 'orvanta-topic-head:hd'],
      ['orvanta-topic-entry:hd'],
    )

    const host = await start(dataDir)
    await until('the lectures listed', async () => (await sidebar(host)).length === 4)
    // Opened, its transcript is read and does not: it is listed damaged.
    await openLecture(host, 'dmg')
    await until('dmg listed damaged', () =>
      host.session.run<boolean>(
        `async () => !!document.querySelector('[data-unreadable-topic="dmg"]')`,
      ),
    )
    await host.session.run<void>(
      `async () => document.querySelector('[data-sidebar] [data-topic-id="dmg"] button[aria-label="删除主题"]').click()`,
    )
    await until('the confirmation', () =>
      host.session.run<boolean>(
        `async () => { const b = [...document.querySelectorAll('[role="dialog"] button')].find((e) => e.textContent === '确认删除'); b?.click(); return !!b }`,
      ),
    )
    await until('dmg gone', async () => !(await sidebar(host)).includes('dmg'))

    await openLecture(host, 'hd')
    await typeNotes(host, '第二讲 补充')
    await openLecture(host, 'p')
    await typeNotes(host, '第三讲 补充')
    await openLecture(host, 'q')
    await typeNotes(host, '第四讲 补充')
    await until(
      'every change on disk',
      async () =>
        (await host.session.run<string | null>(
          `async () => window.__ORVANTA_STORAGE__.writeFailure()`,
        )) === null && ((await readLibraryFromDatabase(dataDir)) ?? '').includes('第四讲 补充'),
    )
    expect(
      await host.session.run<unknown>(
        `async () => document.querySelector('[data-storage-write-notice]')`,
      ),
    ).toBeNull()
    await stop(host)

    const stored = JSON.parse((await readLibraryFromDatabase(dataDir)) ?? 'null') as {
      state: { topics: Topic[] }
    }
    expect(stored.state.topics.map((t) => t.id)).toEqual(['hd', 'p', 'q'])
    const notes = Object.fromEntries(stored.state.topics.map((t) => [t.id, t.notes ?? '']))
    expect(notes.hd).toContain('第二讲 补充')
    expect(notes.p).toContain('第三讲 补充')
    expect(notes.q).toContain('第四讲 补充')

    const again = await start(dataDir)
    await until('the lectures listed', async () => (await sidebar(again)).length === 3)
    expect(await sidebar(again)).toEqual(['hd', 'p', 'q'])
    for (const [id, text] of [
      ['hd', '第二讲 补充'],
      ['p', '第三讲 补充'],
      ['q', '第四讲 补充'],
    ]) {
      await openLecture(again, id ?? '')
      await until(`the notes of ${id}`, async () => (await notesShown(again)).includes(text ?? ''))
    }
    expect(
      await again.session.run<unknown>(
        `async () => document.querySelector('[data-unreadable-topics]')`,
      ),
    ).toBeNull()
  })
})
