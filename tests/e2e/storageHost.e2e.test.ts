// The host's page storage as a student's evening meets it, in the real host: another program
// holding the database at start, a row on a bad sector, a close while writes are held and the way
// back from it, the page's process dying while writes are held. The page script drives the
// storage's contract directly; what the library makes of it is the page's own concern.
import { execFile } from 'node:child_process'
import { closeSync, mkdtempSync, openSync, readFileSync, rmSync, writeSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { promisify } from 'node:util'
import { afterEach, describe, expect, it } from 'vitest'
import { closeWindowsOf, windowsNamed, xdotool } from './harness/desktop'
import { holdWriteLock, onDisk, release, storageDatabase } from './harness/failingStorage'
import { HostSession, isAlive } from './harness/host'
import { descendants } from './harness/processes'

const run = promisify(execFile)
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))

const LOCKED = 'storage write failed: database is locked'
const DAMAGED =
  'storage write failed: the stored value is damaged (database disk image is malformed)'

async function until(what: string, done: () => Promise<boolean>, ms = 60_000) {
  for (const start = Date.now(); Date.now() - start < ms; await sleep(50))
    if (await done().catch(() => false)) return
  throw new Error(`timed out waiting for ${what}`)
}

const running = new Set<HostSession>()
const folders: string[] = []

function profile(): string {
  const dataDir = mkdtempSync(join(tmpdir(), 'orvanta-storage-host-'))
  folders.push(dataDir)
  return dataDir
}

async function start(dataDir: string, captureOutput = false): Promise<HostSession> {
  const host = await HostSession.start({ dataDir, captureOutput })
  running.add(host)
  // What the page hears of the writes, from its first moment on.
  await host.session.execute(`
    window.__heard = []
    addEventListener('orvanta-storage-write', (e) => window.__heard.push(e.detail))`)
  return host
}

async function stop(host: HostSession) {
  if (running.delete(host)) await host.stop({ keepData: true })
}

afterEach(async () => {
  for (const host of [...running]) await stop(host)
  for (const dataDir of folders.splice(0)) rmSync(dataDir, { recursive: true, force: true })
})

// Each value written in a task of its own, as the page's changes come.
function writeEach(host: HostSession, values: Record<string, string>) {
  return host.session.run(
    `async (values) => {
      for (const [key, value] of Object.entries(values)) {
        window.__ORVANTA_STORAGE__.setItem(key, value)
        await new Promise((r) => setTimeout(r, 0))
      }
    }`,
    values,
  )
}

// What a storage call gives, or the Error it throws as { name, message }.
function call<T>(host: HostSession, method: string, ...args: unknown[]) {
  return host.session.execute<T | { thrown: { name: string; message: string } }>(
    `try { return window.__ORVANTA_STORAGE__[arguments[0]](...arguments[1]) }
    catch (e) { return { thrown: { name: e.name, message: e.message } } }`,
    method,
    args,
  )
}

const writeFailure = (host: HostSession) => call<string | null>(host, 'writeFailure')

const E2E = 'orvanta-e2e-'

describe('another program holding the database at start', () => {
  it('shows the window at once, says the storage is busy, and works once the lock goes', async () => {
    const dataDir = profile()
    let host = await start(dataDir)
    await writeEach(host, { [`${E2E}kept`]: '旧的笔记' })
    await until('the first value on disk', () => onDisk(dataDir, `${E2E}kept`))
    await stop(host)

    // A minute: longer than the start ever waited for a lock before it gave up.
    const holder = await holdWriteLock(dataDir, 60)
    try {
      host = await start(dataDir)
      expect(holder.exitCode).toBeNull() // the window came while the lock is held
      expect(await call(host, 'getItem', `${E2E}kept`)).toBe('旧的笔记')
      await writeEach(host, { [`${E2E}during`]: '锁住时的更改' })
      await until(
        'the page to hear that the storage is busy',
        async () => (await writeFailure(host)) === LOCKED,
      )
      expect(await call(host, 'getItem', `${E2E}during`)).toBe('锁住时的更改')
      // The settings' save answers at once, with a name the page can tell apart.
      expect(await call(host, 'setItem', 'orvanta-model-settings', '{}')).toEqual({
        thrown: { name: 'StorageWriteHeldError', message: LOCKED },
      })
    } finally {
      await release(holder)
    }
    await until('the held change on disk', () => onDisk(dataDir, `${E2E}during`))
    expect(await writeFailure(host)).toBeNull()
    await writeEach(host, { [`${E2E}after`]: '之后的更改' })
    await until('the later change on disk', () => onDisk(dataDir, `${E2E}after`))
    await stop(host)

    host = await start(dataDir)
    expect(await call(host, 'keys', E2E)).toEqual([`${E2E}after`, `${E2E}during`, `${E2E}kept`])
  })
})

// Makes the second page of `key`'s overflow chain read as a bad sector does. The value is one
// character repeated, so its pages are found by their content alone.
const MARK = 'Ω'
async function damageRow(dataDir: string, key: string) {
  // Written as another program would, while no host holds the profile (too large for argv).
  await run('python3', [
    '-c',
    `import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute('INSERT OR REPLACE INTO entries (key, value) VALUES (?, ?)',
           (sys.argv[2].encode('utf-16-le'), (sys.argv[3] * 300000).encode('utf-16-le')))
db.commit()`,
    storageDatabase(dataDir),
    key,
    MARK,
  ])
  await run('sqlite3', [storageDatabase(dataDir), 'PRAGMA wal_checkpoint(TRUNCATE)'])
  const file = readFileSync(storageDatabase(dataDir))
  const page = 65536
  const mark = Buffer.from(MARK.repeat(64), 'utf16le')
  const chain: number[] = []
  for (let at = 0; at < file.length; at += page)
    if (file.subarray(at + 4, at + 4 + mark.length).equals(mark)) chain.push(at)
  expect(chain.length).toBeGreaterThan(2)
  const fd = openSync(storageDatabase(dataDir), 'r+')
  try {
    writeSync(fd, Buffer.alloc(page, 0xff), 0, page, chain[1])
  } finally {
    closeSync(fd)
  }
}

describe('a row on a bad sector', () => {
  it('refuses its write for good, sets its removal aside, and every other change lands', async () => {
    const dataDir = profile()
    let host = await start(dataDir)
    await stop(host)
    const damaged = `${E2E}damaged`
    await damageRow(dataDir, damaged)

    host = await start(dataDir)
    await writeEach(host, { [damaged]: '改过的内容', [`${E2E}a`]: '第一讲' })
    await until('the refusal', async () => {
      const refused = await call<{ key: string }[]>(host, 'refusedKeys')
      return Array.isArray(refused) && refused.length > 0
    })
    expect(await call(host, 'refusedKeys')).toEqual([{ key: damaged, failure: DAMAGED }])
    expect(await writeFailure(host)).toBeNull() // nothing is held for it
    await until('the sound key on disk', () => onDisk(dataDir, `${E2E}a`))
    const told = await host.session.execute<unknown[]>('return window.__heard')
    expect(told).toContainEqual({ failure: null, refused: [{ key: damaged, failure: DAMAGED }] })
    // Its value in memory is dropped: the read is the disk's, and says it is damaged.
    expect(await call(host, 'getItem', damaged)).toMatchObject({
      thrown: { name: 'StorageDamagedError' },
    })

    // Deleting it works for the student: the row is set aside.
    await call(host, 'removeItem', damaged)
    await writeEach(host, { [`${E2E}b`]: '第二讲' })
    await until('the later change on disk', () => onDisk(dataDir, `${E2E}b`))
    expect(await call(host, 'getItem', damaged)).toBeNull()
    expect(await call(host, 'keys', E2E)).not.toContain(damaged)
    expect(await writeFailure(host)).toBeNull()
    await stop(host)

    host = await start(dataDir)
    expect(await call(host, 'getItem', damaged)).toBeNull()
    expect(await call(host, 'getItem', `${E2E}a`)).toBe('第一讲')
    expect(await call(host, 'getItem', `${E2E}b`)).toBe('第二讲')
    expect(await call(host, 'keys', E2E)).not.toContain(damaged)
  })
})

describe('a close while writes are held', () => {
  it('offers a way back to the window, and closes at once once everything landed', async () => {
    const dataDir = profile()
    const host = await start(dataDir)
    await writeEach(host, { [`${E2E}a`]: 'before' })
    await until('the first value on disk', () => onDisk(dataDir, `${E2E}a`))
    const holder = await holdWriteLock(dataDir, 120)
    const pid = host.hostPid()
    try {
      await writeEach(host, { [`${E2E}a`]: '关闭前的更改' })
      await until(
        'the page to hear that writes fail',
        async () => (await writeFailure(host)) === LOCKED,
      )
      const before = await windowsNamed('保存失败')
      await closeWindowsOf(pid)
      let dialog: string | undefined
      await until('the dialog', async () => {
        dialog = (await windowsNamed('保存失败')).find((id) => !before.includes(id))
        return dialog !== undefined
      })
      // Escape goes back to the window, which stays.
      await xdotool('windowfocus', '--sync', dialog!).catch(() => undefined)
      await xdotool('key', '--clearmodifiers', 'Escape')
      await until(
        'the dialog to go',
        async () => !(await windowsNamed('保存失败')).includes(dialog!),
      )
      expect(isAlive(pid)).toBe(true)
      expect(await call(host, 'getItem', `${E2E}a`)).toBe('关闭前的更改')
    } finally {
      await release(holder)
    }
    await until('the held change on disk', async () => (await writeFailure(host)) === null)
    const before = await windowsNamed('保存失败')
    await closeWindowsOf(pid)
    await until('the host to end', async () => !isAlive(pid))
    expect((await windowsNamed('保存失败')).filter((id) => !before.includes(id))).toEqual([])
    running.delete(host)
    await host.stop({ keepData: true })

    const again = await start(dataDir)
    expect(await call(again, 'getItem', `${E2E}a`)).toBe('关闭前的更改')
  })
})

describe("the page's process dying while writes are held", () => {
  it('tells the student, over the reloaded page, which changes were lost', async () => {
    const dataDir = profile()
    const host = await start(dataDir, true)
    const holder = await holdWriteLock(dataDir, 120)
    const pid = host.hostPid()
    try {
      await writeEach(host, { [`${E2E}lost`]: '崩溃前的更改' })
      // The page hears of it once the host knows what is held.
      await until('the page to hear that writes fail', async () =>
        (await host.session.execute<{ failure: string | null }[]>('return window.__heard')).some(
          (told) => told.failure === LOCKED,
        ),
      )
      const before = await windowsNamed('更改已丢失')
      const pages = descendants(pid, 'WebKitWebProces')
      expect(pages.length).toBeGreaterThan(0)
      for (const page of pages) process.kill(page, 'SIGKILL')
      await until('the dialog', async () =>
        (await windowsNamed('更改已丢失')).some((id) => !before.includes(id)),
      )
      const line = /storage: (\d+) changes could not be written: (.*) \((.*)\)/.exec(
        host.output().toString(),
      )
      expect(line?.[2]).toBe(LOCKED)
      expect(line?.[3]?.split(', ')).toContain(`${E2E}lost`)
      expect(isAlive(pid)).toBe(true)
    } finally {
      await release(holder)
    }
    // The driver's session ended with the page's process: the window is closed as a user would.
    await closeWindowsOf(pid)
    await until('the host to end', async () => !isAlive(pid))
  })
})
