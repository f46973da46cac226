// What a page's requests can do to the real host through its upload and read addresses and its
// message windows: a request body refused unread rather than crashing the host, read
// tickets that cannot use up its descriptors, a path with a NUL refused whole, and a page that
// alerts in a loop getting one window at a time.
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { RawUpstream } from './fixtures/rawUpstream'
import { answerDialog, dropAndWait, windowsNamed } from './harness/desktop'
import { invoke, lastPiece, until } from './harness/bridgeCall'
import { HostSession, isAlive } from './harness/host'

const MiB = 2 ** 20
const refusedBody =
  "an upload's pieces are sent with the upload_piece command, never as a request body"

const upstream = new RawUpstream()
let host: HostSession
let dir = ''

const relayCall = () =>
  invoke(host, 'proxy_llm', {
    payload: { apiUrl: '/api/llm/responses', headers: {}, body: '{"input":"after"}' },
  })
const openWrite = async (path: string) =>
  ((await invoke(host, 'plugin:fs|write_text_file', { path })) as { url: string }).url
const openBody = async () => ((await invoke(host, 'open_relay_body', {})) as { url: string }).url
const writeText = async (path: string, text: string) => lastPiece(host, await openWrite(path), text)

beforeAll(async () => {
  await upstream.start()
  host = await HostSession.start({ env: { ORVANTA_LLM_RESPONSES_ORIGIN: upstream.origin } })
  dir = mkdtempSync(join(tmpdir(), 'orvanta-uploads-'))
  writeFileSync(join(dir, 'lecture.txt'), 'the lecture')
  await dropAndWait(host, dir)
})

afterAll(async () => {
  await host?.stop()
  await upstream.stop()
  rmSync(dir, { recursive: true, force: true })
})

describe('bodies the page posts to upload addresses', () => {
  // Each made in the page; the 20 MiB ones are past the piece bound. None is read: the pieces come
  // through the bridge.
  const bodies = {
    blob: (bytes: number) => `new Blob([new Uint8Array(${bytes}).fill(120)])`,
    file: (bytes: number) => `new File([new Uint8Array(${bytes}).fill(120)], 'notes.md')`,
    typedBlob: () => `new Blob(['x'], { type: 'text/plain;charset=UTF-8' })`,
    formWithFile: () =>
      `(() => { const f = new FormData(); f.append('a', new File(['x'], 'a')); return f })()`,
    form: () => `(() => { const f = new FormData(); f.append('a', 'b'); return f })()`,
    bytes: () => `new Uint8Array([120])`,
  }
  const refused = Object.entries(bodies).flatMap(([name, make]) =>
    (name === 'blob' || name === 'file' ? [1, 20 * MiB] : [1]).flatMap((bytes) =>
      ['', '/last'].map((suffix) => ({ name, bytes, suffix, body: make(bytes) })),
    ),
  )

  const post = (url: string, body: string) =>
    host.session.run<[number, string]>(
      `async (url) => {
        const response = await fetch(url, { method: 'POST', body: ${body} })
        return [response.status, await response.text()]
      }`,
      url,
    )

  it('refuses a Blob, a File, a FormData or bytes unread, and the host goes on', async () => {
    const pid = host.hostPid()
    for (const { name, bytes, suffix, body } of refused) {
      const path = join(dir, `${name}-${bytes}.md`)
      const seen = { write: await post(`${await openWrite(path)}${suffix}`, body) }
      const relay = await post(`${await openBody()}${suffix}`, body)
      expect({ case: `${name} ${bytes}${suffix}`, ...seen, relay }).toEqual({
        case: `${name} ${bytes}${suffix}`,
        write: [405, refusedBody],
        relay: [405, refusedBody],
      })
      expect(existsSync(path)).toBe(false)
    }
    expect(isAlive(pid)).toBe(true)
    expect(await relayCall()).toMatchObject({ status: 200 })
    expect(await writeText(join(dir, 'after.md'), 'written after')).toBe('')
    expect(readFileSync(join(dir, 'after.md'), 'utf8')).toBe('written after')
  })

  it('refuses a text and a URLSearchParams body too, and takes the same text as a piece', async () => {
    const path = join(dir, 'params.md')
    const url = await openWrite(path)
    for (const body of [`'a=b&c=d'`, `new URLSearchParams('a=b&c=d')`])
      expect(await post(`${url}/last`, body)).toEqual([405, refusedBody])
    expect(existsSync(path)).toBe(false)
    expect(await lastPiece(host, url, 'a=b&c=d')).toBe('')
    expect(readFileSync(path, 'utf8')).toBe('a=b&c=d')
    const { id, url: bodyUrl } = (await invoke(host, 'open_relay_body', {})) as {
      id: string
      url: string
    }
    expect(await post(`${bodyUrl}/last`, `'{"input":"posted"}'`)).toEqual([405, refusedBody])
    expect(await lastPiece(host, bodyUrl, '{"input":"uploaded"}')).toBe('')
    const before = upstream.exchanges.length
    expect(
      await invoke(host, 'proxy_llm', {
        payload: { apiUrl: '/api/llm/responses', headers: {}, body: '' },
        bodyUpload: id,
      }),
    ).toMatchObject({ status: 200 })
    expect(upstream.exchanges[before]!.body.toString()).toBe('{"input":"uploaded"}')
  })
})

describe('read tickets the page never fetches', () => {
  const descriptors = () => readdirSync(`/proc/${host.hostPid()}/fd`).length

  it('hold a bounded number of descriptors: relays, writes and new reads go on working', async () => {
    const before = descriptors()
    const opened = await host.session.run<{ urls: string[]; failures: string[] }>(
      `async (path) => {
        const urls = []
        const failures = []
        for (let i = 0; i < 1100; i++) {
          await window.__ORVANTA_HOST__.invoke('plugin:fs|read_file', { path }).then(
            ({ url }) => urls.push(url),
            (error) => failures.push(error),
          )
        }
        return { urls, failures }
      }`,
      join(dir, 'lecture.txt'),
    )
    expect(opened.failures).toEqual([])
    expect(new Set(opened.urls).size).toBe(1100)
    // 64 tickets at most; a little more for what the calls themselves had open meanwhile.
    expect(descriptors() - before).toBeLessThanOrEqual(64 + 8)

    expect(await relayCall()).toMatchObject({ status: 200 })
    expect(await writeText(join(dir, 'after-reads.md'), 'still writes')).toBe('')
    const fetched = await host.session.run<[string, string]>(
      `async (oldest, newest) => [
        await fetch(oldest).then(() => 'fetched', (error) => error.name),
        await (await fetch(newest)).text(),
      ]`,
      opened.urls[0],
      opened.urls.at(-1),
    )
    expect(fetched).toEqual(['TypeError', 'the lecture'])
  })
})

describe('a path with a NUL in it', () => {
  it.each([
    ['plugin:fs|write_text_file', { contents: 'cut' }],
    ['plugin:fs|write_text_file', {}],
    ['plugin:fs|read_file', {}],
  ])('is refused by %s with the whole path %j', async (name, args) => {
    const path = `${dir}/lecture.txt\u0000x`
    expect(await invoke(host, name, { path, ...args })).toEqual({
      rejected: `forbidden path: ${path}`,
    })
    expect(readFileSync(join(dir, 'lecture.txt'), 'utf8')).toBe('the lecture')
  })
})

describe('a page that alerts in a loop', () => {
  it('gets one message window at a time, each call answered in order as its window closes', async () => {
    const before = await windowsNamed('Orvanta')
    const fresh = async () => (await windowsNamed('Orvanta')).filter((id) => !before.includes(id))
    await host.session.run(`async () => {
      window.__answered = []
      for (let i = 0; i < 300; i++) {
        if (i % 3 === 0) window.alert('alert ' + i)
        else window.__ORVANTA_HOST__.invoke('plugin:dialog|message', { message: 'message ' + i })
          .then(() => window.__answered.push(i))
      }
      // Answered once the host has taken every message before it.
      await window.__ORVANTA_HOST__.invoke('plugin:event|listen', {})
    }`)
    await until('the first message window', async () => (await fresh()).length > 0)
    expect(await fresh()).toHaveLength(1)

    const answered = () => host.session.execute<number[]>('return window.__answered')
    for (const expected of [[], [1], [1, 2]]) {
      await answerDialog('Orvanta', 'Return', before)
      await until(
        `${expected.length} answers`,
        async () => (await answered()).length === expected.length,
      )
      expect(await answered()).toEqual(expected)
      await until('the next message window', async () => (await fresh()).length === 1)
    }

    // A reload drops the messages not yet shown; the one on screen waits to be closed.
    await host.reloadWith('location.reload()')
    await answerDialog('Orvanta', 'Return', before)
    await invoke(host, 'plugin:event|listen', {})
    expect(await fresh()).toEqual([])
  })
})
