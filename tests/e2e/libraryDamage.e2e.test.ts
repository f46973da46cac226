// Rows of the course library in the profile's database damaged the way a bad sector leaves them
// (an odd byte length, or a page of a value's overflow chain that reads as garbage), an index whose
// shortcuts are wrong, and a row that stops reading for a while: the real host starts, every
// sound lecture shows with its notes, and neither an import nor a restart loses a lecture,
// orphans an entry or touches the damaged bytes.
import { execFile } from 'node:child_process'
import {
  cpSync,
  lstatSync,
  mkdtempSync,
  openSync,
  closeSync,
  readFileSync,
  rmSync,
  writeFileSync,
  writeSync,
} from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { promisify } from 'node:util'
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'
import { HostSession, isAlive } from './harness/host'
import {
  libraryKey,
  readDatabaseValue,
  readLibraryFromDatabase,
  writeDatabaseValue,
} from './harness/storedLibrary'
import { pageActions } from './peripheryPage'
import { chooseFiles, storeAndReload } from './transcriptionHostPage'
import { emptyTranscriptText } from '../../web/player/transcriptStatus'
import { makeTopic } from '../../web/testing/testTopic'
import type { Topic } from '../../web/store/types'

const run = promisify(execFile)
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))

const keyBlob = (key: string) => `X'${Buffer.from(key, 'utf16le').toString('hex')}'`
const database = (dataDir: string) => join(dataDir, 'page-storage.sqlite')
async function sql(dataDir: string, query: string): Promise<string> {
  const { stdout } = await run('sqlite3', [database(dataDir), query], { maxBuffer: 64 << 20 })
  return stdout.trim()
}

const entry = (name: string) => `orvanta-topic-entry:${name}`

// Waits until the database holds under `key` a text that passes `test`: the harness's stop ends
// the host at once, so a change a scenario checks after it must be committed before.
async function onDisk(dataDir: string, key: string, test: (text: string) => boolean) {
  for (const started = Date.now(); Date.now() - started < 60_000; await sleep(50)) {
    const hex = await sql(dataDir, `SELECT hex(value) FROM entries WHERE key = ${keyBlob(key)}`)
    if (hex !== '' && test(Buffer.from(hex, 'hex').toString('utf16le'))) return
  }
  throw new Error(`timed out waiting for ${key} on disk`)
}
const lectures = [
  ['a', '线性代数 第一讲'],
  ['b', '线性代数 第二讲'],
  ['c', '线性代数 第三讲'],
].map(([id, title]) =>
  makeTopic({
    id,
    title,
    // Long enough to be read late, as a real lecture's transcript is.
    transcripts: Array.from({ length: 60 }, (_, i) => ({
      id: `${id}-${i}`,
      startTime: i,
      endTime: i + 1,
      text: `第${i}句 矩阵的秩与线性方程组`,
    })),
    notes: `<p>${title}的笔记</p>`,
  }),
)

const running = new Set<HostSession>()
const profiles = new Set<string>()
async function start(dataDir?: string, env?: Record<string, string>) {
  const host = await HostSession.start({ dataDir, env })
  running.add(host)
  profiles.add(host.dataDir)
  return host
}
// Ended as a student closes it (its close on SIGTERM flushes what the page handed over), then
// the driver's session: ended by the driver alone, the host is killed at once, or now and then
// left running until the harness gives up on it.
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
afterAll(() => {
  for (const dataDir of profiles) rmSync(dataDir, { recursive: true, force: true })
})

// The titles the page shows, once the sidebar lists the sound lectures.
async function shownTitles(host: HostSession): Promise<string[]> {
  const titles = lectures.map((t) => t.title)
  for (const started = Date.now(); Date.now() - started < 60_000; await sleep(50)) {
    const text = await host.session.run<string>('async () => document.body.innerText')
    const shown = titles.filter((title) => text.includes(title))
    if (shown.includes(titles[0] ?? '') && shown.includes(titles[2] ?? '')) return shown
  }
  throw new Error('timed out waiting for the lectures to show')
}

describe('a damaged row under a lecture', () => {
  it('shows every sound lecture and keeps the damaged bytes through a change and a restart', async () => {
    // A profile whose library is stored as entries and an index, as the page stores it.
    const first = await start()
    const dataDir = first.dataDir
    await stop(first)
    await writeDatabaseValue(dataDir, 'orvanta-local-storage-copied', '1')
    for (const topic of lectures)
      await writeDatabaseValue(dataDir, entry(topic.id), JSON.stringify(topic))
    await writeDatabaseValue(
      dataDir,
      'orvanta-topic-index',
      JSON.stringify({
        before: '{"state":{"topics":',
        after: ',"activeTopicId":"a"},"version":6}',
        topics: ['a', 'b', 'c'],
      }),
    )
    await sql(
      dataDir,
      `UPDATE entries SET value = value || X'00' WHERE key = ${keyBlob(entry('b'))}`,
    )
    const damaged = () =>
      sql(dataDir, `SELECT hex(value) FROM entries WHERE key = ${keyBlob(entry('b'))}`)
    const bytes = await damaged()
    expect(bytes.length % 4).toBe(2)

    const second = await start(dataDir)
    const shown = await shownTitles(second)
    // A read of the row fails (the host names damage StorageDamagedError; before it did, a plain
    // Error, which the page takes for a failure that may pass); the lecture is left out either way.
    const read = await second.session.run<
      { name: string; message: string } | { text: string | null }
    >(
      `async (key) => {
        try {
          return { text: window.__ORVANTA_STORAGE__.getItem(key) }
        } catch (error) {
          return { name: error.name, message: error.message }
        }
      }`,
      entry('b'),
    )
    if ('name' in read) {
      expect(['StorageDamagedError', 'Error']).toContain(read.name)
      expect(read.message).toMatch(/^storage read failed: /)
      expect(shown).toEqual([lectures[0]?.title, lectures[2]?.title])
    } else {
      expect(read.text).toBe(JSON.stringify(lectures[1]))
      expect(shown).toEqual(lectures.map((t) => t.title))
    }

    // A change: the third lecture opened (the index is written).
    await second.session.run<void>(
      `async (title) => {
        const item = [...document.querySelectorAll('body *')].find(
          (e) => e.children.length === 0 && e.textContent === title,
        )
        item.click()
      }`,
      lectures[2]?.title,
    )
    await onDisk(dataDir, 'orvanta-topic-index', (text) =>
      (JSON.parse(text) as { after: string }).after.includes('"activeTopicId":"c"'),
    )
    await stop(second)
    const index = await readDatabaseValue(dataDir, 'orvanta-topic-index')
    const written = JSON.parse(index ?? '') as { after: string; topics: string[] }
    expect(written.after).toContain('"activeTopicId":"c"')
    // The damaged lecture keeps its place.
    expect(written.topics).toEqual(['a', 'b', 'c'])
    expect(await damaged()).toBe(bytes)

    const third = await start(dataDir)
    expect(await shownTitles(third)).toEqual(shown)
    await stop(third)
    expect(await damaged()).toBe(bytes)
    for (const topic of [lectures[0], lectures[2]])
      expect(JSON.parse((await readDatabaseValue(dataDir, entry(topic?.id ?? ''))) ?? '')).toEqual(
        topic,
      )
  })
})

// A library as the page stores it today: each lecture an entry, its notes and its head apart.
// The second lecture is large in every row (a long transcript, long notes, a long chat), so that
// each of its rows spans a chain of the database's pages and a bad sector can lie under one alone.
const subjects: Record<string, string> = { a: '矩阵的秩', b: '线性方程组', c: '特征值' }
function storedLecture(id: string, title: string, large: boolean): Topic {
  const answer = Array.from({ length: large ? 4000 : 2 }, (_, i) => `第${i}步：化为行阶梯形。`)
  const messages = [
    {
      id: `${id}-q`,
      createdAt: 1_700_000_000_000,
      role: 'user' as const,
      content: '怎样判断方程组有解？',
      format: 'plain' as const,
      status: 'done' as const,
    },
    {
      id: `${id}-a`,
      createdAt: 1_700_000_001_000,
      role: 'ai' as const,
      content: answer.join('\n'),
      format: 'markdown' as const,
      status: 'done' as const,
    },
  ]
  return makeTopic({
    id,
    title,
    transcripts: Array.from({ length: large ? 2500 : 60 }, (_, i) => ({
      id: `${id}-${i}`,
      startTime: i,
      endTime: i + 1,
      text: `第${i}句 ${subjects[id]}`,
    })),
    notes: Array.from(
      { length: large ? 3000 : 3 },
      (_, i) => `<p>${title}的笔记 第${i}段</p>`,
    ).join(''),
    qaList: messages,
    qaSessions: [{ id: 'session-1', title: '会话', messages, createdAt: 1, updatedAt: 2 }],
  })
}
const library = [
  storedLecture('a', '线性代数 第一讲', false),
  storedLecture('b', '线性代数 第二讲', true),
  storedLecture('c', '线性代数 第三讲', false),
]
const importedTitle = '线性代数 第四讲'
const titleOf = (id: string) => library.find((t) => t.id === id)?.title ?? importedTitle
const headKey = (name: string) => `orvanta-topic-head:${name}`
const notesKey = (name: string) => `orvanta-topic-notes:${name}`
const indexKey = 'orvanta-topic-index'
const libraryRows = library.flatMap(({ id }) => [entry(id), headKey(id), notesKey(id)])
const pageSize = 65536

let work = ''
// A profile holding `library` as the page wrote it, copied for each scenario, and its rows (hex).
let template = ''
let templateRows = new Map<string, string>()
let lectureFile = ''
let readFault = ''

// Every row of a stopped profile's database, its value as hex, or "unreadable: ..." where the
// sqlite3 program cannot read it.
async function rowsOf(dataDir: string): Promise<Map<string, string>> {
  const keys = (await sql(dataDir, 'SELECT hex(key) FROM entries')).split('\n').filter(Boolean)
  const rows = new Map<string, string>()
  for (const hex of keys) {
    const value = await sql(dataDir, `SELECT hex(value) FROM entries WHERE key = X'${hex}'`).catch(
      (error: { stderr?: string }) => `unreadable: ${error.stderr ?? String(error)}`,
    )
    rows.set(Buffer.from(hex, 'hex').toString('utf16le'), value)
  }
  return rows
}
const textOf = (hex: string | undefined) => Buffer.from(hex ?? '', 'hex').toString('utf16le')

// The database's pages (numbers, in chain order) that hold the value `hex` past its row's own
// page: those whose first bytes after the link to the next page are a stretch of the value.
async function overflowChain(dataDir: string, hex: string): Promise<number[]> {
  await sql(dataDir, 'PRAGMA wal_checkpoint(TRUNCATE)')
  const value = Buffer.from(hex, 'hex')
  const file = readFileSync(database(dataDir))
  const listed = await sql(
    dataDir,
    "SELECT pageno, path FROM dbstat WHERE name = 'entries' AND pagetype = 'overflow' ORDER BY path",
  )
  return listed
    .split('\n')
    .map((line) => Number(line.split('|')[0]))
    .filter((page) => {
      const at = (page - 1) * pageSize + 4
      return value.includes(file.subarray(at, at + 512))
    })
}
const pagesOf = (dataDir: string, pages: number[]) => {
  const file = readFileSync(database(dataDir))
  return pages.map((page) => file.subarray((page - 1) * pageSize, page * pageSize).toString('hex'))
}

// What a damage leaves, to be found unchanged after the host had the profile.
type Kept = { key: string; hex?: string; pages?: number[]; bytes?: string[]; length?: string }
const lengthOf = (dataDir: string, key: string) =>
  sql(dataDir, `SELECT length(value) FROM entries WHERE key = ${keyBlob(key)}`)

// An odd byte length, as a torn write leaves one.
async function oddLength(dataDir: string, key: string): Promise<Kept> {
  await sql(dataDir, `UPDATE entries SET value = value || X'00' WHERE key = ${keyBlob(key)}`)
  const hex = await sql(dataDir, `SELECT hex(value) FROM entries WHERE key = ${keyBlob(key)}`)
  expect(hex.length % 4).toBe(2)
  return { key, hex }
}

// A bad sector under the first page of the value's chain: its read says the image is malformed.
async function badSector(dataDir: string, key: string): Promise<Kept> {
  const pages = await overflowChain(dataDir, templateRows.get(key) ?? '')
  expect(pages.length).toBeGreaterThan(1)
  const file = openSync(database(dataDir), 'r+')
  try {
    writeSync(file, Buffer.alloc(pageSize, 0xff), 0, pageSize, ((pages[0] ?? 0) - 1) * pageSize)
  } finally {
    closeSync(file)
  }
  const read = await sql(dataDir, `SELECT hex(value) FROM entries WHERE key = ${keyBlob(key)}`)
    .then(() => 'read')
    .catch((error: { stderr?: string }) => error.stderr ?? '')
  expect(read).toMatch(/database disk image is malformed/)
  return { key, pages, bytes: pagesOf(dataDir, pages), length: await lengthOf(dataDir, key) }
}

// The index rewritten as `change` makes it (a text that still reads, with wrong shortcuts).
async function editIndex(dataDir: string, change: (text: string) => string): Promise<null> {
  await writeDatabaseValue(dataDir, indexKey, change(textOf(templateRows.get(indexKey))))
  return null
}

async function expectKept(dataDir: string, kept: Kept | null, rows: Map<string, string>) {
  if (!kept) return
  if (kept.hex !== undefined) expect(rows.get(kept.key)).toBe(kept.hex)
  if (kept.pages) {
    await sql(dataDir, 'PRAGMA wal_checkpoint(TRUNCATE)')
    expect(rows.get(kept.key)).toMatch(/^unreadable: .*database disk image is malformed/)
    expect(await lengthOf(dataDir, kept.key)).toBe(kept.length)
    expect(pagesOf(dataDir, kept.pages)).toEqual(kept.bytes)
  }
}

// The sidebar's lectures, by id, with the title each row shows.
const sidebar = (host: HostSession) =>
  host.session.run<[string, string][]>(
    `async () => [...document.querySelectorAll('[data-sidebar] [data-topic-id]')].map((row) => [
      row.getAttribute('data-topic-id'),
      row.querySelector('.list-item-content > div')?.textContent ?? '',
    ])`,
  )
// The unreadable topics the notice lists, each by name with what it says of it.
const notice = (host: HostSession) =>
  host.session.run<{ heading: string; rows: [string, string][] } | null>(
    `async () => {
      const section = document.querySelector('[data-unreadable-topics]')
      if (!section) return null
      return {
        heading: section.querySelector('h3')?.textContent ?? '',
        rows: [...section.querySelectorAll('[data-unreadable-topic]')].map((row) => [
          row.getAttribute('data-unreadable-topic'),
          [...row.children].map((part) => part.textContent).join(' / '),
        ]),
      }
    }`,
  )

async function until<T>(what: string, probe: () => Promise<T | undefined | null | false>) {
  for (const started = Date.now(); Date.now() - started < 60_000; await sleep(50)) {
    const value = await probe().catch(() => undefined)
    if (value) return value
  }
  throw new Error(`timed out waiting for ${what}`)
}

// Opens the lecture as a student does, and waits until the page shows it.
async function openLecture(host: HostSession, id: string) {
  await host.session.run<void>(
    `async (id) => document.querySelector('[data-sidebar] [data-topic-id="' + id + '"]').click()`,
    id,
  )
  await until(`lecture ${id} open`, () =>
    host.session.run<boolean>(
      `async (id) => document.querySelector('[data-topic-id="' + id + '"]')?.getAttribute('aria-current') === 'true'`,
      id,
    ),
  )
}

// Shows each of the sound lectures with its transcript and its notes whole (first and last
// paragraph), once the sidebar lists exactly `listed`.
async function expectLibrary(host: HostSession, listed: string[], sound: string[]) {
  const rows = await until('the lectures listed', async () => {
    const shown = await sidebar(host)
    return listed.every((id) => shown.some(([shownId]) => shownId === id)) && shown
  })
  expect(new Map(rows)).toEqual(new Map(listed.map((id) => [id, titleOf(id)])))
  for (const id of sound) {
    await openLecture(host, id)
    const paragraphs = (library.find((t) => t.id === id)?.notes ?? '').split('</p>')
    const [first, last] = [paragraphs[0], paragraphs.at(-2)].map((p) => p?.replace('<p>', ''))
    await until(`the notes and the transcript of ${id}`, () =>
      host.session.run<boolean>(
        `async (id, first, last) => {
          const notes = document.querySelector('.ProseMirror')?.innerText ?? ''
          return notes.includes(first) && notes.includes(last) &&
            !!document.querySelector('[data-segment-id="' + id + '-0"]')
        }`,
        id,
        first,
        last,
      ),
    )
  }
}

// An open lecture whose entry does not read says so where its transcript would be, and offers no
// retranscription (its change would be refused).
const transcriptUnreadable = (host: HostSession, damaged: boolean) =>
  until('the transcript said unreadable', () =>
    host.session.run<boolean>(
      `async (text) =>
        document.querySelector('[data-transcript-empty]')?.textContent === text &&
        document.querySelector('[data-retranscribe]')?.disabled === true`,
      emptyTranscriptText(null, { damaged }),
    ),
  )

// Imports a lecture through the sidebar's picker and waits until the page has extracted it.
async function importLecture(host: HostSession, dataDir: string): Promise<string> {
  const known = new Set((await sidebar(host)).map(([id]) => id))
  await chooseFiles(host, 'input[data-import-input]', [lectureFile])
  const id = await until('the imported lecture', async () =>
    (await sidebar(host)).map(([shownId]) => shownId).find((shownId) => !known.has(shownId)),
  )
  await until('its audio extracted', () =>
    host.session.run<boolean>(
      `async (key) => {
        const text = window.__ORVANTA_STORAGE__.getItem(key)
        return text !== null && JSON.parse(text).audioStatus !== 'extracting'
      }`,
      entry(id),
    ),
  )
  await onDisk(
    dataDir,
    entry(id),
    (text) => (JSON.parse(text) as Topic).audioStatus !== 'extracting',
  )
  return id
}

// The profile as the host left it: every library row but the damaged one as it was, the imported
// lecture stored, and an index that reads listing every entry.
async function expectStored(dataDir: string, added: string, kept: Kept | null) {
  const rows = await rowsOf(dataDir)
  for (const key of libraryRows.filter((key) => key !== kept?.key))
    expect(rows.get(key), key).toBe(templateRows.get(key))
  await expectKept(dataDir, kept, rows)
  expect(JSON.parse(textOf(rows.get(entry(added))))).toMatchObject({
    id: added,
    title: importedTitle,
  })
  const entries = [...rows.keys()].filter((key) => key.startsWith(entry('')))
  if (kept?.key === indexKey) return
  const index = JSON.parse(textOf(rows.get(indexKey))) as { topics: string[] }
  expect(new Set(index.topics.map(entry))).toEqual(new Set(entries))
}

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), 'orvanta-damage-e2e-'))
  lectureFile = join(work, `${importedTitle}.mp4`)
  await run('ffmpeg', [
    ...['-hide_banner', '-loglevel', 'error', '-nostdin', '-y'],
    ...['-f', 'lavfi', '-i', 'testsrc=size=160x120:rate=10:duration=1'],
    ...['-f', 'lavfi', '-i', 'sine=frequency=440:duration=1'],
    ...['-shortest', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac', lectureFile],
  ])
  readFault = join(work, 'read_fault.so')
  await run('cc', [
    ...['-shared', '-fPIC', '-O2', '-o', readFault],
    ...[resolve('tests/e2e/tools/read_fault.c'), '-ldl'],
  ])
  const host = await start()
  template = host.dataDir
  await storeAndReload(host, libraryKey, {
    state: { topics: library, activeTopicId: 'a' },
    version: 6,
  })
  await expectLibrary(host, ['a', 'b', 'c'], [])
  // The first change stores the library as entries, notes and heads.
  await openLecture(host, 'c')
  await onDisk(template, indexKey, (text) => {
    const index = JSON.parse(text) as { heads?: string[]; notes?: object }
    return index.heads?.length === 3 && Object.keys(index.notes ?? {}).length === 3
  })
  await stop(host)
  const stored = JSON.parse((await readLibraryFromDatabase(template)) ?? '') as {
    state: { topics: Topic[] }
  }
  expect(stored.state.topics).toEqual(library)
  templateRows = await rowsOf(template)
  for (const key of libraryRows) expect(templateRows.has(key), key).toBe(true)
}, 120_000)
afterAll(() => rmSync(work, { recursive: true, force: true }))

function profileCopy(): string {
  const dataDir = mkdtempSync(join(tmpdir(), 'orvanta-e2e-'))
  // The running host's socket is no part of the profile.
  cpSync(template, dataDir, { recursive: true, filter: (path) => !lstatSync(path).isSocket() })
  profiles.add(dataDir)
  return dataDir
}

const bDamaged = [['b', `${titleOf('b')} / 已损坏，原数据已保留，未做任何改动`]]
// What a start shows: every lecture whole; or, where b's entry does not read, b listed from its
// head without its transcript; or, where b's notes do not read, b left out.
const whole = { listed: ['a', 'b', 'c'], sound: ['a', 'b', 'c'], unreadable: [] }
const entryLost = { listed: ['a', 'b', 'c'], sound: ['a', 'c'], unreadable: bDamaged }
const notesLost = { listed: ['a', 'c'], sound: ['a', 'c'], unreadable: bDamaged }
const indexWith = (change: (index: Record<string, unknown>) => void) => (dataDir: string) =>
  editIndex(dataDir, (text) => {
    const index = JSON.parse(text) as Record<string, unknown>
    change(index)
    return JSON.stringify(index)
  })
let noticePictured = false

describe.each([
  { row: 'an entry, cut to an odd length', damage: oddLength, key: entry('b'), ...entryLost },
  { row: 'an entry, under a bad sector', damage: badSector, key: entry('b'), ...entryLost },
  { row: 'a head, cut to an odd length', damage: oddLength, key: headKey('b'), ...whole },
  { row: 'a head, under a bad sector', damage: badSector, key: headKey('b'), ...whole },
  { row: 'notes, cut to an odd length', damage: oddLength, key: notesKey('b'), ...notesLost },
  { row: 'notes, under a bad sector', damage: badSector, key: notesKey('b'), ...notesLost },
  // The index is a shortcut: its damaged row is set aside and written whole at the next change,
  // so that the order and the open lecture are not lost at every start.
  {
    row: 'the index, cut to an odd length',
    damage: async (dataDir: string, key: string) => {
      await oddLength(dataDir, key)
      return null
    },
    key: indexKey,
    ...whole,
  },
  // Text that reads but does not say an index, or says wrong shortcuts: rebuilt from the entries.
  {
    row: 'the index, its text cut short',
    damage: (dataDir: string) => editIndex(dataDir, (text) => text.slice(0, text.length / 2)),
    key: indexKey,
    ...whole,
  },
  {
    row: 'the index, a head listed as a number',
    damage: indexWith((index) => {
      index.heads = (index.heads as string[]).map((name) => (name === 'b' ? 7 : name))
    }),
    key: indexKey,
    ...whole,
  },
  {
    row: 'the index, a negative notes place',
    damage: indexWith((index) => {
      ;(index.notes as Record<string, number>).b = -1
    }),
    key: indexKey,
    ...whole,
  },
])('damage under $row', ({ damage, key, listed, sound, unreadable }) => {
  it('shows every sound lecture with its notes, and an import and a restart lose nothing', async () => {
    const dataDir = profileCopy()
    const kept = await damage(dataDir, key)
    const expectNotice = async (host: HostSession) => {
      if (unreadable.length === 0) return expect(await notice(host)).toBeNull()
      const shown = await until('the notice', async () => {
        const found = await notice(host)
        return found?.rows.length === unreadable.length && found
      })
      expect(shown).toEqual({ heading: `${unreadable.length} 个主题无法读取`, rows: unreadable })
    }

    const host = await start(dataDir)
    await expectLibrary(host, listed, sound)
    await expectNotice(host)
    for (const id of listed.filter((id) => !sound.includes(id))) {
      // Opened, it shows no transcript, and nothing of it is written.
      await openLecture(host, id)
      await transcriptUnreadable(host, true)
    }
    if (unreadable.length > 0 && !noticePictured) {
      noticePictured = true
      await pageActions(() => host).screenshot('library-damage-notice.png')
    }
    const added = await importLecture(host, dataDir)
    await stop(host)
    await expectStored(dataDir, added, kept)

    const again = await start(dataDir)
    await expectLibrary(again, [...listed, added], sound)
    await expectNotice(again)
    await stop(again)
    await expectStored(dataDir, added, kept)
  })
})

describe('an entry that does not read for a while when its transcript is read', () => {
  it('shows it unreadable for now, writes nothing over it, and puts it back once it reads', async () => {
    const dataDir = profileCopy()
    const [first] = await overflowChain(dataDir, templateRows.get(entry('b')) ?? '')
    const flag = join(work, 'share-not-answering')
    writeFileSync(flag, '')
    const at = ((first ?? 0) - 1) * pageSize
    const host = await start(dataDir, {
      LD_PRELOAD: readFault,
      ORVANTA_E2E_READ_FAULT: `${flag}:${at}:${at + pageSize}`,
    })
    // Its head reads at start; its entry is read late, and that read fails.
    await expectLibrary(host, ['a', 'b', 'c'], ['a', 'c'])
    const failing = await until('the notice', notice.bind(null, host))
    expect(failing).toEqual({
      heading: '1 个主题无法读取',
      rows: [['b', `${titleOf('b')} / 暂时无法读取，正在重试`]],
    })
    await openLecture(host, 'b')
    await transcriptUnreadable(host, false)

    // The share answers again: the next try reads the lecture and the page shows it whole.
    rmSync(flag)
    await until('the notice gone', async () => (await notice(host)) === null)
    await expectLibrary(host, ['a', 'b', 'c'], ['b', 'a', 'c'])
    await stop(host)
    const rows = await rowsOf(dataDir)
    for (const key of libraryRows) expect(rows.get(key), key).toBe(templateRows.get(key))

    const again = await start(dataDir)
    await expectLibrary(again, ['a', 'b', 'c'], ['a', 'b', 'c'])
    expect(await notice(again)).toBeNull()
  })
})
