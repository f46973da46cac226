// The host's page storage while the disk refuses writes, in the real host: a profile on a small
// filesystem filled and then freed, another program holding the database's write lock, a close
// while writes still fail. Nothing the storage accepted is lost while the host runs, the page
// hears at once that writes fail and again when everything held is on disk.
import { execFile } from 'node:child_process'
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { promisify } from 'node:util'
import { afterAll, afterEach, describe, expect, it } from 'vitest'
import { closeWindowsOf, windowsNamed, xdotool } from './harness/desktop'
import {
  canMount,
  fill,
  holdWriteLock,
  onDisk,
  release,
  removeSmallProfiles,
  smallProfile,
} from './harness/failingStorage'
import { HostSession, isAlive } from './harness/host'

const run = promisify(execFile)
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))

const SETTINGS = 'orvanta-model-settings'
const FULL = 'storage write failed: No space left on device'
const LOCKED = 'storage write failed: database is locked'
async function until(what: string, done: () => Promise<boolean>, ms = 60_000) {
  for (const start = Date.now(); Date.now() - start < ms; await sleep(50)) if (await done()) return
  throw new Error(`timed out waiting for ${what}`)
}

const running = new Set<HostSession>()

async function start(dataDir: string, captureOutput = false): Promise<HostSession> {
  const host = await HostSession.start({ dataDir, captureOutput })
  running.add(host)
  // What the page hears of the writes, from its first moment on.
  await host.session.execute(`
    window.__heard = []
    addEventListener('orvanta-storage-write', (e) => window.__heard.push(e.detail.failure))`)
  return host
}

async function stop(host: HostSession) {
  if (running.delete(host)) await host.stop({ keepData: true })
}

afterEach(async () => {
  for (const host of [...running]) await stop(host)
})

afterAll(removeSmallProfiles)

type Values = Record<string, string>

// Each value written in a task of its own, as the page's changes come.
async function writeEach(host: HostSession, values: Values) {
  await host.session.run(
    `async (values) => {
      for (const [key, value] of Object.entries(values)) {
        window.__ORVANTA_STORAGE__.setItem(key, value)
        await new Promise((r) => setTimeout(r, 0))
      }
    }`,
    values,
  )
}

// What the page reads under each key: its length and a short digest, so large values compare.
function readEach(host: HostSession, keys: string[]) {
  return host.session.execute<Record<string, string | null>>(
    `const digest = (text) => {
      let h = 0
      for (let i = 0; i < text.length; i++) h = (h * 31 + text.charCodeAt(i)) | 0
      return text.length + ':' + h
    }
    return Object.fromEntries(arguments[0].map((key) => {
      const value = window.__ORVANTA_STORAGE__.getItem(key)
      return [key, value === null ? null : digest(value)]
    }))`,
    keys,
  )
}

function digestsOf(values: Values) {
  return Object.fromEntries(
    Object.entries(values).map(([key, text]) => {
      let h = 0
      for (let i = 0; i < text.length; i++) h = (h * 31 + text.charCodeAt(i)) | 0
      return [key, `${text.length}:${h}`]
    }),
  )
}

const heard = (host: HostSession) =>
  host.session.execute<(string | null)[]>('return window.__heard')
const writeFailure = (host: HostSession) =>
  host.session.execute<string | null>('return window.__ORVANTA_STORAGE__.writeFailure()')

// Text far larger than the log the database keeps between commits, so writing it needs new space.
const notes = (units: number, salt: number) =>
  Array.from({ length: units }, (_, i) => String.fromCharCode(0x4e00 + ((i * 7 + salt) % 0x5000)))
    .join('')
    .slice(0, units)

describe('a profile whose disk fills', () => {
  it.skipIf(!canMount)(
    'holds what is written while the disk is full, tells the page, and stores it once freed',
    async () => {
      const dataDir = await smallProfile()
      let host = await start(dataDir)
      await writeEach(host, { 'orvanta-e2e-a': 'before' })
      await until('the first value on disk', () => onDisk(dataDir, 'orvanta-e2e-a'))
      const filler = fill(dataDir)

      const during: Values = {
        'orvanta-e2e-a': notes(2_500_000, 1), // 5 MB of notes
        'orvanta-e2e-b': '新的讲座',
        'orvanta-e2e-c': notes(1_000, 2),
      }
      await writeEach(host, during)
      await until('the page to hear that writes fail', async () =>
        (await heard(host)).includes(FULL),
      )
      expect(await writeFailure(host)).toBe(FULL)
      expect(await readEach(host, Object.keys(during))).toEqual(digestsOf(during))
      // Later writes are taken as ever while the earlier ones are held.
      await writeEach(host, { 'orvanta-e2e-d': 'later' })

      rmSync(filler)
      await until('the page to hear that everything is on disk', async () => {
        const told = await heard(host)
        return told.length >= 2 && told.at(-1) === null
      })
      expect(await writeFailure(host)).toBeNull()
      await stop(host)

      host = await start(dataDir)
      const all = { ...during, 'orvanta-e2e-d': 'later' }
      expect(await readEach(host, Object.keys(all))).toEqual(digestsOf(all))
    },
  )
})

describe('another program holding the write lock', () => {
  it('holds the writes made under the lock, answers a settings save at once, stores all after', async () => {
    const dataDir = mkdtempSync(join(tmpdir(), 'orvanta-locked-'))
    try {
      let host = await start(dataDir)
      await writeEach(host, { 'orvanta-e2e-a': 'before' })
      await until('the first value on disk', () => onDisk(dataDir, 'orvanta-e2e-a'))
      const holder = await holdWriteLock(dataDir)
      try {
        const during: Values = { 'orvanta-e2e-a': '改名的讲座', 'orvanta-e2e-b': notes(50_000, 3) }
        await writeEach(host, during)
        await until('the page to hear that writes fail', async () =>
          (await heard(host)).includes(LOCKED),
        )
        expect(await readEach(host, Object.keys(during))).toEqual(digestsOf(during))

        // The save answers with the failure while the lock is still held: it never waits for
        // the lock to go (a save that waited would find it gone and say it saved).
        const settings = JSON.stringify({ provider: 'local', model: '设置' })
        const saved = await host.session.execute<string>(
          `try { window.__ORVANTA_STORAGE__.setItem(arguments[0], arguments[1]); return 'saved' }
          catch (e) { return e.message }`,
          SETTINGS,
          settings,
        )
        expect(saved).toBe(LOCKED)
        expect(holder.exitCode).toBeNull()
      } finally {
        await release(holder)
      }
      await until('the page to hear that everything is on disk', async () => {
        const told = await heard(host)
        return told.length >= 2 && told.at(-1) === null
      })
      await stop(host)

      host = await start(dataDir)
      expect(await readEach(host, ['orvanta-e2e-a', 'orvanta-e2e-b'])).toEqual(
        digestsOf({ 'orvanta-e2e-a': '改名的讲座', 'orvanta-e2e-b': notes(50_000, 3) }),
      )
      const settings = await host.session.execute<string | null>(
        'return window.__ORVANTA_STORAGE__.getItem(arguments[0])',
        SETTINGS,
      )
      expect(JSON.parse(settings ?? 'null')).toEqual({ provider: 'local', model: '设置' })
    } finally {
      for (const host of [...running]) await stop(host)
      rmSync(dataDir, { recursive: true, force: true })
    }
  })
})

describe('a close while the disk is still full', () => {
  it.skipIf(!canMount)(
    'says on standard error and in a dialog what could not be written',
    async () => {
      const dataDir = await smallProfile()
      const host = await start(dataDir, true)
      await writeEach(host, { 'orvanta-e2e-a': 'before' })
      await until('the first value on disk', () => onDisk(dataDir, 'orvanta-e2e-a'))
      fill(dataDir)
      await writeEach(host, { 'orvanta-e2e-a': notes(2_500_000, 4), 'orvanta-e2e-b': '笔记' })
      await until('the page to hear that writes fail', async () =>
        (await heard(host)).includes(FULL),
      )

      const pid = host.hostPid()
      const before = await windowsNamed('保存失败')
      await closeWindowsOf(pid)
      let dialog: string | undefined
      await until('the dialog', async () => {
        dialog = (await windowsNamed('保存失败')).find((id) => !before.includes(id))
        return dialog !== undefined
      })
      expect(isAlive(pid)).toBe(true) // the window waits for the answer
      const shot = join(tmpdir(), `orvanta-unwritten-${pid}.png`)
      const screen = /dimensions:\s+(\d+x\d+)/.exec((await run('xdpyinfo')).stdout)?.[1]
      await run('ffmpeg', [
        ...['-loglevel', 'error', '-y', '-f', 'x11grab', '-video_size', screen ?? '1600x1000'],
        ...['-i', process.env.DISPLAY ?? ':0', '-frames:v', '1', shot],
      ])
      console.warn(`the dialog: ${shot}`)
      const printed = () => host.output().toString()
      // The page's own keys may be held beside ours.
      const line = /storage: (\d+) changes could not be written: (.*) \((.*)\)/.exec(printed())
      expect(line?.[2]).toBe(FULL)
      expect(line?.[3]?.split(', ')).toEqual(
        expect.arrayContaining(['orvanta-e2e-a', 'orvanta-e2e-b']),
      )
      expect(Number(line?.[1])).toBe(line?.[3]?.split(', ').length)

      await xdotool('windowfocus', '--sync', dialog!).catch(() => undefined)
      await xdotool('key', '--clearmodifiers', 'Return')
      await until('the host to end once the dialog is answered', async () => !isAlive(pid), 30_000)
      const lines = printed()
        .split('\n')
        .filter((line) => line.includes('could not be written'))
      expect(lines).toHaveLength(1) // one line per close
    },
  )
})
