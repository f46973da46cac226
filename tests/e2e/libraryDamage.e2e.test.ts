// A lecture's row in the profile's database damaged the way a bad sector leaves it (an odd byte
// length): the real host starts, every sound lecture shows, and neither a change nor a restart
// touches the damaged bytes.
import { execFile } from 'node:child_process'
import { rmSync } from 'node:fs'
import { join } from 'node:path'
import { promisify } from 'node:util'
import { afterAll, afterEach, describe, expect, it } from 'vitest'
import { HostSession } from './harness/host'
import { readDatabaseValue, writeDatabaseValue } from './harness/storedLibrary'
import { makeTopic } from '../../web/testing/testTopic'

const run = promisify(execFile)
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))

const keyBlob = (key: string) => `X'${Buffer.from(key, 'utf16le').toString('hex')}'`
async function sql(dataDir: string, query: string): Promise<string> {
  const { stdout } = await run('sqlite3', [join(dataDir, 'page-storage.sqlite'), query])
  return stdout.trim()
}

const entry = (name: string) => `orvanta-topic-entry:${name}`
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
async function start(dataDir?: string) {
  const host = await HostSession.start({ dataDir })
  running.add(host)
  profiles.add(host.dataDir)
  return host
}
async function stop(host: HostSession) {
  if (running.delete(host)) await host.stop({ keepData: true })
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
