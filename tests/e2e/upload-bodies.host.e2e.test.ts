// Request bodies the page labels as text, sent to the real host's upload addresses: whatever the
// body and its label, the host answers without reading it and stays up, the upload it named goes
// on taking pieces, and the page's own long relay bodies and file writes go on working.
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type * as FileCalls from './fixtures/filesHostPage'
import { buildPageScript } from './fixtures/pageScript'
import { RawUpstream } from './fixtures/rawUpstream'
import type * as RelayCalls from './fixtures/relaysHostPage'
import { dropAndWait } from './harness/desktop'
import { invoke, lastPiece, until } from './harness/bridgeCall'
import { HostSession, isAlive } from './harness/host'

declare global {
  interface Window {
    uploadBodiesFiles: typeof FileCalls
    uploadBodiesRelays: typeof RelayCalls
  }
}

const refused = [
  405,
  "an upload's pieces are sent with the upload_piece command, never as a request body",
]

const upstream = new RawUpstream()
let host: HostSession
let dir = ''

beforeAll(async () => {
  await upstream.start()
  host = await HostSession.start({ env: { ORVANTA_LLM_RESPONSES_ORIGIN: upstream.origin } })
  dir = mkdtempSync(join(tmpdir(), 'orvanta-upload-bodies-'))
  await dropAndWait(host, dir)
  await host.session.execute(
    await buildPageScript('tests/e2e/fixtures/filesHostPage.ts', 'uploadBodiesFiles'),
  )
  await host.session.execute(
    await buildPageScript('tests/e2e/fixtures/relaysHostPage.ts', 'uploadBodiesRelays'),
  )
})

afterAll(async () => {
  await host?.stop()
  await upstream.stop()
  rmSync(dir, { recursive: true, force: true })
})

/** An upload address of `kind`, as the page is given it. */
async function openUpload(kind: 'write' | 'relay', path: string): Promise<string> {
  const answer =
    kind === 'write'
      ? await invoke(host, 'plugin:fs|write_text_file', { path })
      : await invoke(host, 'open_relay_body', {})
  return (answer as { url: string }).url
}

describe('bodies labelled as text, posted to upload addresses', () => {
  // Each a reference to data WebKit keeps outside the host's process, whatever label it carries.
  const makers = {
    Blob: `new Blob([new Uint8Array(4096).fill(120)])`,
    File: `new File([new Uint8Array(4096).fill(120)], 'notes.md')`,
    'FormData with a Blob': `(() => { const f = new FormData(); f.append('a', new Blob(['x'])); return f })()`,
  }
  const labels = ['text/plain;charset=UTF-8', 'application/x-www-form-urlencoded;charset=UTF-8']
  const cases = Object.entries(makers).flatMap(([maker, body]) =>
    [false, true].flatMap((request) =>
      labels.flatMap((label) =>
        (['write', 'relay'] as const).flatMap((kind) =>
          ['', '/last'].map((suffix) => ({
            name: `${request ? 'a Request wrapping a ' : 'a '}${maker} as ${label} to a ${kind} address${suffix}`,
            body,
            request,
            label,
            kind,
            suffix,
          })),
        ),
      ),
    ),
  )

  it.each(cases)('$name is refused unread, and the upload goes on', async (c) => {
    const pid = host.hostPid()
    const path = join(dir, `${cases.indexOf(c)}.md`)
    const url = await openUpload(c.kind, path)
    const answer = await host.session.run<[number, string]>(
      `async (url, label, request) => {
        const init = { method: 'POST', headers: { 'Content-Type': label }, body: ${c.body} }
        const response = await (request ? fetch(new Request(url, init)) : fetch(url, init))
        return [response.status, await response.text()]
      }`,
      url + c.suffix,
      c.label,
      c.request,
    )
    expect(answer).toEqual(refused)
    expect(isAlive(pid)).toBe(true)
    expect(existsSync(path)).toBe(false)
    // Nothing of the upload was lost: it takes its text the way the page sends it.
    expect(await lastPiece(host, url, 'after the refusal')).toBe('')
    if (c.kind === 'write') expect(readFileSync(path, 'utf8')).toBe('after the refusal')
  })
})

describe('pieces the bridge cannot place', () => {
  const writeUrl = () => openUpload('write', join(dir, 'never.md'))
  it.each([
    [
      'without an address',
      async () => ({ text: 'x' }),
      'invalid args `url` for command `upload_piece`: command upload_piece missing required key url',
    ],
    [
      'without a text',
      async () => ({ url: await writeUrl() }),
      'invalid args `text` for command `upload_piece`: command upload_piece missing required key text',
    ],
    [
      'with bytes for a text',
      async () => ({ url: await writeUrl(), text: [120] }),
      'invalid args `text` for command `upload_piece`: expected a string',
    ],
    [
      'with a last that is no boolean',
      async () => ({ url: await writeUrl(), text: 'x', last: 'yes' }),
      'invalid args `last` for command `upload_piece`: expected a boolean',
    ],
    [
      'to a cancel address',
      async () => ({ url: `${await writeUrl()}/cancel`, text: 'x' }),
      'unknown write ticket',
    ],
    [
      'to a page file',
      async () => ({ url: 'orvanta://localhost/index.html', text: 'x' }),
      'unknown upload address',
    ],
  ])('is refused %s, and nothing is written', async (_, args, refusal) => {
    expect(await invoke(host, 'upload_piece', await args())).toEqual({ rejected: refusal })
    expect(existsSync(join(dir, 'never.md'))).toBe(false)
  })
})

describe("the page's own roads after those bodies", () => {
  it('sends a relay body of several pieces and writes a file of several pieces', async () => {
    const pid = host.hostPid()
    upstream.reset()
    const units = await host.session.run<number>(
      `() => Math.floor(window.uploadBodiesFiles.writePieceUnits * 2.5)`,
    )
    // Lecture text with surrogate pairs, whole blocks only, so no pair is cut at its end.
    const block = '第3讲：卷积 😀 (f∗g)(t)\n'
    const make = `(units) => ${JSON.stringify(block)}.repeat(Math.ceil(units / ${block.length}))`
    const answer = await host.session.run<{ status: number; body: string }>(
      `async (units) => {
        const body = JSON.stringify({ input: (${make})(units) })
        return window.uploadBodiesRelays.proxyLlm({ apiUrl: '/api/llm/responses', headers: {}, body })
      }`,
      units,
    )
    expect(answer).toMatchObject({ status: 200, body: '{}' })
    const text = block.repeat(Math.ceil(units / block.length))
    expect(upstream.exchanges).toHaveLength(1)
    expect(upstream.exchanges[0]!.body.toString()).toBe(JSON.stringify({ input: text }))

    const path = join(dir, 'course.md')
    await host.session.run(
      `async (path, units) => window.uploadBodiesFiles.writeTextFile(path, (${make})(units))`,
      path,
      units,
    )
    expect(readFileSync(path, 'utf8')).toBe(text)
    expect(isAlive(pid)).toBe(true)
  })
})

describe('read tickets beside uploads that expire', () => {
  it('keep their own idle bound: one given before an upload that expired still reads', async () => {
    const short = await HostSession.start({ env: { ORVANTA_TEST_UPLOAD_IDLE_MS: '1500' } })
    const folder = mkdtempSync(join(tmpdir(), 'orvanta-upload-idle-'))
    try {
      writeFileSync(join(folder, 'lecture.txt'), 'the lecture')
      await dropAndWait(short, folder)
      const { url } = (await invoke(short, 'plugin:fs|read_file', {
        path: join(folder, 'lecture.txt'),
      })) as { url: string }
      await invoke(short, 'plugin:fs|write_text_file', { path: join(folder, 'idle.md') })
      const temporaries = () => readdirSync(folder).filter((name) => name.startsWith('.idle.md.'))
      expect(temporaries()).toHaveLength(1)
      await until('the idle upload to be dropped', () => temporaries().length === 0)
      expect(await short.session.run<string>(`async (url) => (await fetch(url)).text()`, url)).toBe(
        'the lecture',
      )
    } finally {
      await short.stop()
      rmSync(folder, { recursive: true, force: true })
    }
  })
})
