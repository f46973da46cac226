// The host's page storage in the real host: who sees it, what survives restarts, kills and a
// full disk, the one-time imports (the older per-key folder, the web view's localStorage), one
// instance per profile and storage that cannot open.
import { execFile, spawn } from 'node:child_process'
import { createHash } from 'node:crypto'
import {
  mkdirSync,
  mkdtempSync,
  readdirSync,
  rmSync,
  statfsSync,
  statSync,
  writeFileSync,
} from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { promisify } from 'node:util'
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'
import { hostBinary, HostSession, isAlive } from './harness/host'
import { noKeyring } from './harness/keyring'
import { descendants } from './harness/processes'
import {
  readDatabaseValue,
  readLibraryFromDatabase,
  readLibraryWith,
} from './harness/storedLibrary'
import { makeTopic } from '../../web/testing/testTopic'
import { buildSingleScript } from './harness/bundle'

const run = promisify(execFile)
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))

const closeWindowBinary = resolve(
  process.env.ORVANTA_CLOSE_WINDOW ?? resolve(hostBinary, '../orvanta_close_window'),
)
const TOPICS = 'orvanta-topic-storage'
const APP = 'orvanta-app-storage'
const SETTINGS = 'orvanta-model-settings'
const COPIED = 'orvanta-local-storage-copied'

// The database of the page's storage; keys and values are UTF-16LE blobs.
const database = (dataDir: string) => join(dataDir, 'page-storage.sqlite')
const keyBlob = (key: string) => `X'${Buffer.from(key, 'utf16le').toString('hex')}'`

async function sql(dataDir: string, query: string): Promise<string> {
  const { stdout } = await run('sqlite3', [database(dataDir), query])
  return stdout.trim()
}

const readStored = readDatabaseValue

// UTF-16 units stored under `key`, or -1.
async function storedLength(dataDir: string, key: string): Promise<number> {
  const bytes = await sql(dataDir, `SELECT length(value) FROM entries WHERE key = ${keyBlob(key)}`)
  return bytes === '' ? -1 : Number(bytes) / 2
}

const storedLibrary = readLibraryFromDatabase

const removeStored = (dataDir: string, key: string) =>
  sql(dataDir, `DELETE FROM entries WHERE key = ${keyBlob(key)}`)

async function removeLibrary(dataDir: string) {
  const { keys } = await readLibraryWith((key) => readStored(dataDir, key))
  for (const key of keys) await removeStored(dataDir, key)
}

const logSize = (dataDir: string) => {
  try {
    return statSync(`${database(dataDir)}-wal`).size
  } catch {
    return 0
  }
}

// As an installation from before the database left its values: one file per key, "k-" and the
// key (ours are plain names), UTF-16LE.
function writeLegacy(dataDir: string, key: string, value: string) {
  mkdirSync(join(dataDir, 'page-storage'), { recursive: true })
  writeFileSync(join(dataDir, 'page-storage', `k-${key}`), Buffer.from(value, 'utf16le'))
}

async function until(what: string, done: () => boolean, ms = 60_000) {
  await untilAsync(what, () => Promise.resolve(done()), ms)
}

async function untilAsync(what: string, done: () => Promise<boolean>, ms = 60_000) {
  for (const start = Date.now(); Date.now() - start < ms; await sleep(20)) if (await done()) return
  throw new Error(`timed out waiting for ${what}`)
}

const hostPid = (host: HostSession) => host.hostPid()

function webProcessPid(host: HostSession): number {
  const [pid] = descendants(hostPid(host), 'WebKitWebProces')
  if (pid === undefined) throw new Error('the web process was not found')
  return pid
}

const alive = isAlive

// Every host a test starts is stopped once, however the test ends; profiles are removed after.
const running = new Set<HostSession>()
const profiles = new Set<string>()

async function start(dataDir?: string): Promise<HostSession> {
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

// Closes the window as its close button would, then waits for the host to end.
async function closeWindow(host: HostSession) {
  const pid = hostPid(host)
  const { stdout } = await run('xdotool', ['search', '--pid', String(pid)])
  for (const window of stdout.trim().split('\n'))
    await run(closeWindowBinary, [window]).catch(() => undefined)
  await until('the host to exit after its window closed', () => !alive(pid), 30_000)
  await stop(host)
}

// The real topic store (with the page's storage adapter), packed for injection into a page.
let storeBundle = ''
async function bundleTopicStore(): Promise<string> {
  return buildSingleScript(
    {
      configFile: false,
      logLevel: 'warn',
      define: { 'process.env.NODE_ENV': JSON.stringify('production') },
      build: {
        write: false,
        minify: false,
        target: 'es2022',
        lib: {
          entry: resolve('web/store/topicStore.ts'),
          formats: ['iife'],
          name: 'orvantaTopicStore',
        },
      },
    },
    'the topic store',
  )
}

// A deterministic text of `n` UTF-16 units, mostly Chinese with some ASCII, made in the page.
const makeText = `(n, seed) => {
  const units = new Uint16Array(n)
  let s = seed >>> 0
  for (let i = 0; i < n; i++) {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0
    units[i] = i % 9 === 0 ? 0x61 + (s >>> 28) : 0x4e00 + ((s >>> 12) % 0x5000)
  }
  return new TextDecoder('utf-16le').decode(units)
}`

const seededLibrary = (title: string) =>
  JSON.stringify({
    // A seeded record as an older library left it: no active session yet.
    state: {
      topics: [makeTopic({ id: 'seeded-1', title, activeQASessionId: undefined })],
      activeTopicId: null,
    },
    version: 6,
  })

beforeAll(async () => {
  storeBundle = await bundleTopicStore()
})

describe('who sees the storage', () => {
  let host: HostSession
  const title = '存储测试：第一讲'
  beforeAll(async () => {
    const dataDir = mkdtempSync(join(tmpdir(), 'orvanta-storage-'))
    writeLegacy(dataDir, TOPICS, seededLibrary(title))
    writeLegacy(dataDir, COPIED, '1')
    host = await HostSession.start({ dataDir })
  })
  afterAll(async () => {
    await host?.stop()
    if (host) rmSync(host.dataDir, { recursive: true, force: true })
  })

  it('is in the top frame before the first render and cannot be replaced', async () => {
    // The library stored beforehand is on screen, so the stores read it while the module ran.
    const seen = await host.session.run<{ listed: boolean; descriptor: unknown; kept: boolean }>(
      `async (title) => {
        for (let i = 0; i < 100 && !document.body.innerText.includes(title); i++)
          await new Promise((r) => setTimeout(r, 50))
        const storage = window.__ORVANTA_STORAGE__
        const d = Object.getOwnPropertyDescriptor(window, '__ORVANTA_STORAGE__')
        const forge = (f) => { try { f() } catch { /* strict code is refused loudly */ } }
        forge(() => { window.__ORVANTA_STORAGE__ = { getItem: () => 'forged' } })
        forge(() => delete window.__ORVANTA_STORAGE__)
        forge(() => { storage.getItem = () => 'forged' })
        return {
          listed: document.body.innerText.includes(title),
          descriptor: { writable: d.writable, configurable: d.configurable, enumerable: d.enumerable },
          kept: window.__ORVANTA_STORAGE__ === storage && storage.getItem('${COPIED}') === '1',
        }
      }`,
      title,
    )
    expect(seen).toEqual({
      listed: true,
      descriptor: { writable: false, configurable: false, enumerable: false },
      kept: true,
    })
  })

  it('reads its own writes at once, converts like Storage and refuses missing arguments', async () => {
    const answers = await host.session.run<unknown[]>(`async () => {
      const s = window.__ORVANTA_STORAGE__
      const caught = (f) => { try { f(); return 'no error' } catch (e) { return e.name } }
      s.setItem('e2e-key', '课程 ✓ \\ud800')
      s.setItem(42, { toString: () => 'converted' })
      const read = [s.getItem('e2e-key'), s.getItem('42'), s.getItem('missing')]
      s.removeItem('42')
      return [...read, s.getItem('42'), caught(() => s.setItem('x')), caught(() => s.getItem())]
    }`)
    expect(answers).toEqual(['课程 ✓ \ud800', 'converted', null, null, 'TypeError', 'TypeError'])
  })

  it('is absent in frames: our own page in an iframe, a data: frame, another origin', async () => {
    const frames = await host.session.run<Record<string, unknown>>(`async () => {
      const reports = {}
      window.addEventListener('message', (e) => { if (e.data?.kind) reports[e.data.kind] = e.data.storage })
      const report = (kind) =>
        '<script>parent.postMessage({ kind: "' + kind + '", storage: typeof window.__ORVANTA_STORAGE__ }, "*")</' + 'script>'
      const frames = {
        own: { src: '/index.html' },
        data: { src: 'data:text/html,' + encodeURIComponent(report('data')) },
        other: { src: 'http://127.0.0.1:9/' },
        srcdoc: { srcdoc: report('srcdoc') },
      }
      const seen = {}
      for (const [name, attributes] of Object.entries(frames)) {
        const frame = document.createElement('iframe')
        Object.assign(frame, attributes)
        const loaded = new Promise((r) => { frame.onload = r; setTimeout(r, 2000) })
        document.body.appendChild(frame)
        await loaded
        if (name === 'own')
          for (let i = 0; i < 100 && frame.contentDocument?.readyState !== 'complete'; i++)
            await new Promise((r) => setTimeout(r, 50))
        let inside
        try {
          inside = { url: frame.contentWindow.location.href, storage: typeof frame.contentWindow.__ORVANTA_STORAGE__ }
        } catch {
          inside = 'cross-origin'
        }
        seen[name] = inside
        frame.remove()
      }
      return { seen, reports, top: typeof window.__ORVANTA_STORAGE__ }
    }`)
    expect(frames.top).toBe('object')
    expect(frames.seen).toMatchObject({ own: { url: 'orvanta://localhost/index.html' } })
    // Whatever a frame ends up holding (the host refuses most subframe loads), none has it.
    for (const inside of Object.values(frames.seen as Record<string, unknown>))
      if (typeof inside === 'object') expect(inside).toMatchObject({ storage: 'undefined' })
    for (const storage of Object.values(frames.reports as Record<string, string>))
      expect(storage).toBe('undefined')
  })
})

describe('durability', () => {
  it('keeps a value of 30 million mostly Chinese characters across a restart', async () => {
    const first = await start()
    const written = await first.session.run<number>(`async () => {
      const value = (${makeText})(30_000_000, 7)
      window.__ORVANTA_STORAGE__.setItem('e2e-large', value)
      return value.length
    }`)
    expect(written).toBe(30_000_000)
    // Closed at once: the host has the queued write flushed before the window goes.
    await closeWindow(first)
    expect(await storedLength(first.dataDir, 'e2e-large')).toBe(30_000_000)

    const second = await start(first.dataDir)
    const read = await second.session.run<{ equal: boolean; length: number }>(`async () => {
      const got = window.__ORVANTA_STORAGE__.getItem('e2e-large')
      return { equal: got === (${makeText})(30_000_000, 7), length: got?.length }
    }`)
    expect(read).toEqual({ equal: true, length: 30_000_000 })
  })

  it('takes a value in pieces as their join, on disk byte for byte, and refuses what is no list', async () => {
    const first = await start()
    const answers = await first.session.run<unknown[]>(`async () => {
      const s = window.__ORVANTA_STORAGE__
      const caught = (f) => { try { f(); return 'no error' } catch (e) { return e.name } }
      // One-byte and two-byte strings, an empty one, a lone surrogate and a value to convert.
      const pieces = ['<p>a</p>'.repeat(50_000), '', '<p>笔记 \\ud800</p>', 7, (${makeText})(200_000, 3)]
      s.setItemPieces('e2e-pieces', pieces)
      return [
        s.getItem('e2e-pieces') === pieces.join(''),
        caught(() => s.setItemPieces('e2e-pieces', 'not a list')),
        caught(() => s.setItemPieces('e2e-pieces')),
        s.getItem('e2e-pieces') === pieces.join(''),
      ]
    }`)
    expect(answers).toEqual([true, 'TypeError', 'TypeError', true])
    await closeWindow(first)
    const stored = await readStored(first.dataDir, 'e2e-pieces')
    const text = (0, eval)(makeText) as (n: number, seed: number) => string
    const joined = `${'<p>a</p>'.repeat(50_000)}<p>笔记 \ud800</p>7${text(200_000, 3)}`
    expect(stored?.length).toBe(joined.length)
    expect(stored === joined).toBe(true)
  })

  it.each([
    ['the web process', webProcessPid],
    ['the host', hostPid],
  ])('leaves a whole value when %s is killed during a large write', async (_name, victim) => {
    const first = await start()
    const dataDir = first.dataDir
    const small = await first.session.run<number>(`async () => {
      const value = (${makeText})(100_000, 1)
      window.__ORVANTA_STORAGE__.setItem('e2e-large', value)
      return value.length
    }`)
    await untilAsync('the first value on disk', async () => {
      return (await storedLength(dataDir, 'e2e-large')) === small
    })
    const logged = logSize(dataDir)
    await first.session.run(`async () => {
      window.__ORVANTA_STORAGE__.setItem('e2e-large', (${makeText})(30_000_000, 2))
    }`)
    // Kill while the new value is being written, not before it starts: part of it is in the log.
    await until('the large write to start', () => logSize(dataDir) > logged + 4 * 2 ** 20)
    const webProcess = webProcessPid(first)
    process.kill(victim(first), 'SIGKILL')
    // Whatever the web process still does before it ends must be over before the restart.
    await until('the web process to end', () => !alive(webProcess), 30_000)
    await stop(first)

    const second = await start(dataDir)
    const read = await second.session.run<string>(`async () => {
      const got = window.__ORVANTA_STORAGE__.getItem('e2e-large')
      if (got === (${makeText})(100_000, 1)) return 'previous'
      if (got === (${makeText})(30_000_000, 2)) return 'new'
      return 'torn: ' + got?.length
    }`)
    expect(['previous', 'new']).toContain(read)
  })
})

describe('the library as one entry per topic', () => {
  const sha256 = (text: string) => createHash('sha256').update(text, 'utf8').digest('hex')
  const logTime = (dataDir: string) => {
    try {
      return statSync(`${database(dataDir)}-wal`).mtimeMs
    } catch {
      return 0
    }
  }

  it('reads back byte for byte after a restart, and a kill during a change leaves it before or after', async () => {
    const first = await start()
    const dataDir = first.dataDir
    // Hashes of JSON.stringify of the stored projection, made in the page.
    const page = `
      const makeText = ${makeText}
      const store = () => window.orvantaTopicStore.useTopicStore
      const hash = async () => {
        const { topics, activeTopicId } = store().getState()
        const text = JSON.stringify({ state: { topics, activeTopicId }, version: 6 })
        const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text))
        return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('')
      }`
    const before = await first.session.run<string>(
      `async (code) => {
        ;(0, eval)(code)
        ${page}
        const topics = [1, 2, 3, 4].map((i) => ({ id: 'lecture-' + i, title: '第' + i + '讲', notes: makeText(1_500_000, i) }))
        store().setState({ topics, activeTopicId: 'lecture-1' })
        return hash()
      }`,
      storeBundle,
    )
    await untilAsync('the library on disk', async () => {
      const text = await storedLibrary(dataDir)
      return text !== null && sha256(text) === before
    })
    expect(await readStored(dataDir, TOPICS)).toBe(null)

    const logged = logTime(dataDir)
    // One change of every topic and the open one: many entries and the index in one write.
    const after = await first.session.run<string>(
      `async () => {
        ${page}
        const topics = store().getState().topics.map((t, i) => ({ ...t, notes: makeText(1_500_000, 10 + i) }))
        store().setState({ topics, activeTopicId: 'lecture-3' })
        return hash()
      }`,
    )
    await until('the change to reach the log', () => logTime(dataDir) > logged)
    const webProcess = webProcessPid(first)
    const host = hostPid(first)
    process.kill(webProcess, 'SIGKILL')
    // The host goes in the same moment: it would reload the page, and a page that came back could
    // change the library (a selection) before the check, which is about the kill alone.
    process.kill(host, 'SIGKILL')
    await until('the web process and the host to end', () => !alive(webProcess) && !alive(host))
    await stop(first)

    const stored = await storedLibrary(dataDir)
    expect([before, after]).toContain(sha256(stored ?? ''))
    const second = await start(dataDir)
    const loaded = await second.session.run<string>(
      `async (code) => {
        ;(0, eval)(code)
        ${page}
        return hash()
      }`,
      storeBundle,
    )
    expect(loaded).toBe(sha256(stored ?? ''))
  })
})

const canMount = process.getuid?.() === 0

describe('a full disk', () => {
  let dataDir = ''
  beforeAll(async () => {
    if (!canMount) return
    dataDir = mkdtempSync(join(tmpdir(), 'orvanta-full-'))
    await run('mount', ['-t', 'tmpfs', '-o', 'size=24m', 'tmpfs', dataDir])
  })
  afterAll(async () => {
    if (!dataDir) return
    // WebKit's helper processes may hold the mount for a moment after the host ended.
    for (let i = 0; i < 50; i++) {
      if (
        await run('umount', [dataDir]).then(
          () => true,
          () => false,
        )
      )
        break
      await sleep(200)
    }
    await run('umount', ['-l', dataDir]).catch(() => undefined)
    rmSync(dataDir, { recursive: true, force: true })
  })

  it.skipIf(!canMount)('holds the refused change and keeps the last good library', async () => {
    const host = await start(dataDir)
    profiles.delete(dataDir) // unmounted above, not removed under a mount
    const free = () => {
      const fs = statfsSync(dataDir)
      return fs.bavail * fs.bsize
    }
    // Sizes in UTF-16 units: the good library fits, the grown one cannot sit beside it.
    const goodUnits = Math.floor(free() / 2 / 4)
    const grownUnits = Math.floor((free() / 2) * 0.9)
    const good = await host.session.run<{ id: string; length: number }>(
      `async (code, units) => {
        ;(0, eval)(code)
        const makeText = ${makeText}
        const store = window.orvantaTopicStore.useTopicStore
        const id = store.getState().addTopic({ title: '满盘测试', notes: makeText(units, 3) })
        const { topics, activeTopicId } = store.getState()
        return { id, length: JSON.stringify({ state: { topics, activeTopicId }, version: 6 }).length }
      }`,
      storeBundle,
      goodUnits,
    )
    await untilAsync(
      'the good library on disk',
      async () => (await storedLibrary(dataDir))?.length === good.length,
    )

    const outcome = await host.session.run<{
      first: string
      later: string
      failure: string | null
      notes: number
    }>(
      `async (id, units) => {
        const makeText = ${makeText}
        const store = window.orvantaTopicStore.useTopicStore
        const attempt = (patch) => {
          try { store.getState().updateTopic(id, patch); return 'stored' } catch (e) { return e.message }
        }
        const first = attempt({ notes: makeText(units, 4) })
        // The refused write is held and reported; later changes are taken as ever.
        let later = 'stored'
        for (let i = 0; i < 200 && !window.__ORVANTA_STORAGE__.writeFailure(); i++) {
          await new Promise((r) => setTimeout(r, 50))
          later = attempt({ lastPlaybackTime: i })
        }
        const notes = store.getState().topics.find((t) => t.id === id).notes.length
        return { first, later, failure: window.__ORVANTA_STORAGE__.writeFailure(), notes }
      }`,
      good.id,
      grownUnits,
    )
    expect(outcome).toEqual({
      first: 'stored',
      later: 'stored',
      failure: 'storage write failed: No space left on device',
      notes: grownUnits, // the change stays in memory
    })
    await stop(host)
    const stored = JSON.parse((await storedLibrary(dataDir)) ?? 'null') as {
      state: { topics: { notes: string }[] }
    }
    expect(stored.state.topics[0]?.notes.length).toBe(goodUnits)
  })
})

describe('the first start with the host storage', () => {
  it('copies the three keys from localStorage once and leaves them there but the settings', async () => {
    const title = '迁移来的一讲'
    const old = {
      [TOPICS]: seededLibrary(title),
      [APP]: JSON.stringify({ state: { isSidebarOpen: true }, version: 0 }),
      [SETTINGS]: JSON.stringify({ state: { settings: { llmModel: 'x' } }, version: 0 }),
    }
    const first = await start()
    const dataDir = first.dataDir
    await first.session.run(
      `async (old) => {
        for (const [key, value] of Object.entries(old)) localStorage.setItem(key, value)
      }`,
      old,
    )
    await closeWindow(first)
    // As an installation from before the host storage: only localStorage holds the library.
    for (const suffix of ['', '-wal', '-shm']) rmSync(database(dataDir) + suffix, { force: true })

    const second = await start(dataDir)
    const seen = await second.session.run<{ listed: boolean; old: Record<string, string> }>(
      `async (title, keys) => {
        for (let i = 0; i < 100 && !document.body.innerText.includes(title); i++)
          await new Promise((r) => setTimeout(r, 50))
        const old = {}
        for (const key of keys) old[key] = localStorage.getItem(key)
        return { listed: document.body.innerText.includes(title), old }
      }`,
      title,
      Object.keys(old),
    )
    // The settings carry the credentials: they leave localStorage once the host holds them.
    expect(seen).toEqual({ listed: true, old: { ...old, [SETTINGS]: null } })
    await closeWindow(second)
    // Taken over as they were: loading alone writes nothing back.
    for (const [key, value] of Object.entries(old))
      expect(await (key === TOPICS ? storedLibrary(dataDir) : readStored(dataDir, key))).toBe(value)
    expect(await readStored(dataDir, COPIED)).toBe('1')

    // Once done, a library removed from the host storage does not come back from the old copy.
    await removeLibrary(dataDir)
    const third = await start(dataDir)
    const listed = await third.session.run<boolean>(
      `async (title) => {
        // The sidebar has drawn the library it read.
        for (let i = 0; i < 200 && !document.body.innerText.includes('近期学习'); i++)
          await new Promise((r) => setTimeout(r, 50))
        return document.body.innerText.includes(title)
      }`,
      title,
    )
    expect(listed).toBe(false)
    expect(await storedLibrary(dataDir)).toBe(null)
  })
})

// Runs the host binary directly (no WebDriver), as a user starting it again would.
// A start that has not ended after 30 s (its own patience is 10 s) is ended, with its threads'
// stacks in what it printed where a debugger can take them, so the failure says where it waited.
function startDirectly(dataDir: string) {
  return new Promise<{ code: number | null; stderr: string }>((resolveRun) => {
    const child = spawn(hostBinary, ['--data-dir', dataDir], {
      stdio: ['ignore', 'ignore', 'pipe'],
      env: { ...process.env, ...noKeyring },
    })
    let stderr = ''
    child.stderr.on('data', (chunk: Buffer) => (stderr += chunk.toString()))
    const stuck = setTimeout(() => {
      const pid = String(child.pid)
      void run('gdb', ['-batch', '-p', pid, '-ex', 'thread apply all bt'], { timeout: 20_000 })
        .then(
          ({ stdout }) => stdout,
          () => 'no stacks',
        )
        .then((stacks) => {
          stderr += `\n[the start did not end in 30 s]\n${stacks}`
          child.kill('SIGKILL')
        })
    }, 30_000)
    child.on('exit', (code) => {
      clearTimeout(stuck)
      resolveRun({ code, stderr })
    })
  })
}

const focusedWindow = async () => (await run('xdotool', ['getwindowfocus'])).stdout.trim()
const windowsOf = async (pid: number) =>
  (await run('xdotool', ['search', '--pid', String(pid)])).stdout.trim().split('\n')

describe('one instance per profile', () => {
  it("a second start brings the running window forward and exits 0; the first's writes all land", async () => {
    const first = await start()
    const dataDir = first.dataDir
    const ours = await windowsOf(hostPid(first))
    // The page keeps writing while the second start comes and goes.
    await first.session.run(`async () => {
      const s = window.__ORVANTA_STORAGE__
      window.__e2eWrites = (async () => {
        for (let i = 0; i < 400; i++) {
          s.setItem('e2e-write-' + (i % 8), String(i))
          if (i % 8 === 7) await new Promise((r) => setTimeout(r, 5))
        }
        return 'done'
      })()
    }`)
    const root = (await run('xdotool', ['search', '--maxdepth', '0', '--name', ''])).stdout.trim()
    await run('xdotool', ['windowfocus', root.split('\n')[0] ?? ''])
    expect(ours).not.toContain(await focusedWindow())

    const second = await startDirectly(dataDir)
    expect(second).toEqual({ code: 0, stderr: '' })
    await untilAsync('the running window to take the focus', async () =>
      ours.includes(await focusedWindow()),
    )

    expect(await first.session.run<string>('async () => window.__e2eWrites')).toBe('done')
    await closeWindow(first)
    for (let key = 0; key < 8; key++)
      expect(await readStored(dataDir, `e2e-write-${key}`)).toBe(String(392 + key))
    expect(readdirSync(dataDir)).not.toContain('instance.socket')
  })

  it('a start on a profile held by an instance that does not answer exits 101 naming it', async () => {
    const dataDir = mkdtempSync(join(tmpdir(), 'orvanta-held-'))
    profiles.add(dataDir)
    const holder = spawn('flock', [join(dataDir, 'instance.lock'), '-c', 'echo held; exec cat'], {
      stdio: ['pipe', 'pipe', 'inherit'],
    })
    try {
      await new Promise((r) => holder.stdout.once('data', r))
      const started = await startDirectly(dataDir)
      expect(started).toEqual({
        code: 101,
        stderr:
          `error while running the application: the data folder ${dataDir} is in use by ` +
          'another instance of the program, which does not answer\n',
      })
      expect(readdirSync(dataDir)).toEqual(['instance.lock'])
    } finally {
      holder.kill()
    }
  })
})

describe('storage that cannot open stops the start', () => {
  const cases: [string, (db: string) => Promise<void> | void, (db: string) => string][] = [
    [
      'a folder where the database belongs',
      (db) => mkdirSync(db),
      (db) => `storage open failed: ${db}: Is a directory`,
    ],
    [
      'a file of other data',
      (db) => writeFileSync(db, 'not a database '.repeat(1000)),
      (db) => `storage open failed: ${db}: file is not a database`,
    ],
  ]
  if (canMount)
    cases.push([
      'a database file that cannot be written',
      async (db) => {
        writeFileSync(db, '')
        await run('mount', ['--bind', db, db])
        await run('mount', ['-o', 'remount,bind,ro', db])
      },
      (db) => `storage open failed: ${db}: attempt to write a readonly database`,
    ])

  it.each(cases)('%s: exit 101 with the reason', async (_name, make, reason) => {
    const dataDir = mkdtempSync(join(tmpdir(), 'orvanta-broken-'))
    profiles.add(dataDir)
    const db = database(dataDir)
    await make(db)
    try {
      const started = await startDirectly(dataDir)
      expect(started).toEqual({
        code: 101,
        stderr: `error while running the application: ${reason(db)}\n`,
      })
    } finally {
      await run('umount', [db]).catch(() => undefined)
    }
  })
})
