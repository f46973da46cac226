// Files the start reads that any process of the user can plant: links, FIFOs and huge files in the
// profile and under SSL_CERT_FILE, and look-alikes of the host's temporaries among the user's own
// files in its record. The start comes up at once (the window answers the page and a later start),
// leaves every planted file as it was, says on standard error what it did not read, and a window
// closed ends the host.
import { execFileSync, spawn } from 'node:child_process'
import {
  lstatSync,
  mkdtempSync,
  readFileSync,
  rmSync,
  symlinkSync,
  truncateSync,
  writeFileSync,
} from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'
import { RawUpstream } from './fixtures/rawUpstream'
import { bridgeCall } from './harness/bridgeCall'
import { closeWindowsOf } from './harness/desktop'
import { HostSession, hostBinary, isAlive } from './harness/host'
import { statusKb } from './harness/processes'

const GiB = 2 ** 30
// What the host's own process reaches at most without the file read into it: well under the
// file's size, so a start or a call that reads it whole shows.
const highWaterKb = (512 * 2 ** 20) / 1024

const mkfifo = (path: string) => execFileSync('mkfifo', [path])
/** A sparse file: its size on record, no blocks on the disk. */
const sparse = (path: string, bytes: number) => {
  writeFileSync(path, '')
  truncateSync(path, bytes)
}
const kind = (path: string) => {
  const info = lstatSync(path)
  return info.isSymbolicLink() ? 'link' : info.isFIFO() ? 'fifo' : info.isFile() ? 'file' : 'other'
}

/** A later start on the same profile: its exit code once it ended. */
function laterStart(dataDir: string): Promise<number | null> {
  const later = spawn(hostBinary, ['--data-dir', dataDir], { stdio: 'ignore' })
  return new Promise((resolve) => later.once('exit', (code) => resolve(code)))
}

async function until(what: string, done: () => boolean, ms = 30_000) {
  for (const end = Date.now() + ms; !done();) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
    await new Promise((r) => setTimeout(r, 50))
  }
}

const invalidCall = { payload: { apiUrl: '/api/llm/none', headers: {}, body: '' } }

let work = ''
const running: HostSession[] = []

beforeAll(() => {
  work = mkdtempSync(join(tmpdir(), 'orvanta-e2e-untrusted-'))
})

afterEach(async () => {
  for (const host of running.splice(0)) await host.stop()
})

afterAll(() => {
  if (work) rmSync(work, { recursive: true, force: true })
})

describe('the profile the start finds', () => {
  type Planted = { profile: string; user: string }
  it.each<{
    name: string
    plant: (at: Planted) => void
    said?: (at: Planted) => string
    after: (at: Planted) => void
  }>([
    {
      name: "the record's temporary a link to the user's file",
      plant: ({ profile, user }) => {
        writeFileSync(join(user, 'notes.md'), 'the notes')
        symlinkSync(join(user, 'notes.md'), join(profile, 'upload-temporaries.new'))
      },
      after: ({ profile, user }) => {
        expect(readFileSync(join(user, 'notes.md'), 'utf8')).toBe('the notes')
        expect(kind(join(profile, 'upload-temporaries'))).toBe('file')
      },
    },
    {
      name: 'the record a FIFO',
      plant: ({ profile }) => mkfifo(join(profile, 'upload-temporaries')),
      said: ({ profile }) =>
        `upload temporaries record not read from ${profile}/upload-temporaries: not a regular file`,
      after: ({ profile }) => expect(kind(join(profile, 'upload-temporaries'))).toBe('file'),
    },
    {
      name: 'the record a link to a FIFO',
      plant: ({ profile, user }) => {
        mkfifo(join(user, 'pipe'))
        symlinkSync(join(user, 'pipe'), join(profile, 'upload-temporaries'))
      },
      said: ({ profile }) =>
        `upload temporaries record not read from ${profile}/upload-temporaries: not a regular file`,
      after: ({ user }) => expect(kind(join(user, 'pipe'))).toBe('fifo'),
    },
    {
      name: "the profile's id a FIFO",
      plant: ({ profile }) => mkfifo(join(profile, 'profile-id')),
      said: ({ profile }) => `profile id not read from ${profile}/profile-id: not a regular file`,
      after: () => undefined,
    },
    {
      name: 'the record of 1 GiB',
      plant: ({ profile }) => sparse(join(profile, 'upload-temporaries'), GiB),
      said: ({ profile }) =>
        `upload temporaries record not read from ${profile}/upload-temporaries: larger than 1 MiB`,
      after: ({ profile }) => expect(lstatSync(join(profile, 'upload-temporaries')).size).toBe(0),
    },
    {
      name: "a record listing the user's own files of a temporary's form",
      plant: ({ profile, user }) => {
        for (const name of ['.notes.txt.abcdefgh', '.bashrc.20240101'])
          writeFileSync(join(user, name), `the user's ${name}`)
        const listed = ['.notes.txt.abcdefgh', '.bashrc.20240101'].map((n) => `${join(user, n)}\0`)
        writeFileSync(join(profile, 'upload-temporaries'), listed.join(''))
      },
      after: ({ user }) => {
        for (const name of ['.notes.txt.abcdefgh', '.bashrc.20240101'])
          expect(readFileSync(join(user, name), 'utf8')).toBe(`the user's ${name}`)
      },
    },
  ])('$name: the start comes up at once and leaves it be', async ({ plant, said, after }) => {
    const at = { profile: mkdtempSync(join(work, 'profile-')), user: mkdtempSync(join(work, 'u-')) }
    plant(at)
    const host = await HostSession.start({ dataDir: at.profile, captureOutput: true })
    running.push(host)
    expect(await bridgeCall(host, 'proxy_llm', invalidCall)).toEqual({
      ok: false,
      error: 'invalid llm api url',
    })
    expect(await laterStart(at.profile)).toBe(0)
    expect(statusKb(host.hostPid(), 'VmHWM')).toBeLessThan(highWaterKb)
    if (said) expect(host.output().toString()).toContain(`${said(at)}\n`)
    after(at)
  })
})

describe('the system root authorities under SSL_CERT_FILE', () => {
  const upstream = new RawUpstream()
  beforeAll(() => upstream.start())
  afterAll(() => upstream.stop())

  it.each([
    { name: 'a FIFO nobody writes to', plant: mkfifo, reason: 'not a regular file' },
    {
      name: 'a file of 1 GiB',
      plant: (path: string) => sparse(path, GiB),
      reason: 'larger than 8 MiB',
    },
  ])(
    '$name: the set built in serves, the relays answer, the window ends the host',
    async ({ plant, reason }) => {
      const bundle = join(mkdtempSync(join(work, 'trust-')), 'ca-certificates.crt')
      plant(bundle)
      const host = await HostSession.start({
        env: { SSL_CERT_FILE: bundle, ORVANTA_LLM_CHAT_ORIGIN: upstream.origin },
        captureOutput: true,
      })
      running.push(host)
      const payload = { apiUrl: '/api/llm/chat/completions', headers: {}, body: '{}' }
      expect(await bridgeCall(host, 'proxy_llm', { payload })).toMatchObject({
        ok: true,
        value: { status: 200, body: '{}' },
      })
      const pid = host.hostPid()
      expect(statusKb(pid, 'VmHWM')).toBeLessThan(highWaterKb)
      expect(host.output().toString()).toContain(
        `system root authorities not read from ${bundle}: ${reason}; using the set built in\n`,
      )
      await closeWindowsOf(pid)
      await until('the host to end with its window', () => !isAlive(pid))
      expect(kind(bundle)).toBe(reason === 'not a regular file' ? 'fifo' : 'file')
    },
  )
})
