// What a page can make the real host hold, and how the host ends: upload addresses that cannot
// pile up, pieces and bodies over their bounds refused, relay bodies and answers bounded until
// their calls end and stalled calls ended, a folder refused as a write target, and a host ended by
// a signal or a kill that leaves no temporaries behind.
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { basename, dirname, join } from 'node:path'
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'
import type * as FileCalls from './fixtures/filesHostPage'
import { buildPageScript } from './fixtures/pageScript'
import { chunked, rawResponse, RawUpstream } from './fixtures/rawUpstream'
import { HeldAnswerUpstream, UnreadingUpstream } from './fixtures/stuckUpstream'
import { dropAndWait, dropFiles } from './harness/desktop'
import { invoke, until } from './harness/bridgeCall'
import { HostSession, isAlive } from './harness/host'
import { descendants, statusKb } from './harness/processes'

declare global {
  interface Window {
    orvantaFiles: typeof FileCalls
  }
}

const MiB = 2 ** 20

/** The hidden temporaries of writes in `folder`: ".{name}.{8 letters or digits}". */
const temporaries = (folder: string) =>
  readdirSync(folder).filter((name) => /^\..+\.[a-z0-9]{8}$/.test(name))

const aliasFolders = (folder: string) =>
  readdirSync(folder).filter((name) => name.startsWith('orvanta-drops-'))

/**
 * Sends a piece of `bytes` ASCII bytes made in the page to an upload address, the last one when
 * the address ends in "/last", as the page's own code does; "" or the host's refusal.
 */
function post(host: HostSession, url: string, bytes: number) {
  return host.session.run<string>(
    `async (url, bytes) => {
      const last = url.endsWith('/last')
      const args = { url: last ? url.slice(0, -5) : url, text: 'x'.repeat(bytes), last }
      return window.__ORVANTA_HOST__.invoke('upload_piece', args).then(() => '', (error) => error)
    }`,
    url,
    bytes,
  )
}

/** Cancels an upload at its address; the answer's status and text. */
function cancel(host: HostSession, url: string) {
  return host.session.run<[number, string]>(
    `async (url) => {
      const response = await fetch(url + '/cancel', { method: 'POST' })
      return [response.status, await response.text()]
    }`,
    url,
  )
}

const upstream = new RawUpstream()
let files = ''

beforeAll(async () => {
  await upstream.start()
  files = await buildPageScript('tests/e2e/fixtures/filesHostPage.ts', 'orvantaFiles')
})

afterAll(async () => {
  await upstream.stop()
})

describe('uploads the page opens', () => {
  let host: HostSession
  let dir = ''
  const relayCall = () =>
    invoke(host, 'proxy_llm', {
      payload: { apiUrl: '/api/llm/responses', headers: {}, body: '{"input":"after"}' },
    })

  beforeAll(async () => {
    host = await HostSession.start({ env: { ORVANTA_LLM_RESPONSES_ORIGIN: upstream.origin } })
    await host.session.execute(files)
    dir = mkdtempSync(join(tmpdir(), 'orvanta-limits-'))
    mkdirSync(join(dir, 'sub'))
    await dropAndWait(host, dir)
  })

  afterAll(async () => {
    await host?.stop()
    rmSync(dir, { recursive: true, force: true })
  })

  it('hundreds left unused hold a few temporaries, and relays and writes go on working', async () => {
    const opened = await host.session.run<{ writes: string[]; bodies: string[] }>(
      `async (dir) => {
        const bridge = window.__ORVANTA_HOST__
        const writes = []
        const bodies = []
        for (let i = 0; i < 500; i++) {
          writes.push((await bridge.invoke('plugin:fs|write_text_file', { path: dir + '/unused-' + i + '.md' })).url)
          bodies.push((await bridge.invoke('open_relay_body', {})).url)
        }
        return { writes, bodies }
      }`,
      dir,
    )
    expect(new Set(opened.writes).size).toBe(500)
    expect(temporaries(dir)).toHaveLength(8)
    // The oldest went to make room; the newest still take their text.
    expect(await post(host, opened.writes[0]!, 1)).toEqual('unknown write ticket')
    expect(await post(host, opened.bodies[0]!, 1)).toEqual('unknown relay body')
    expect(await post(host, `${opened.writes.at(-1)}/last`, 5)).toEqual('')
    expect(readFileSync(join(dir, 'unused-499.md'), 'utf8')).toBe('xxxxx')

    expect(await relayCall()).toMatchObject({ status: 200 })
    await host.session.run(
      `(path) => window.orvantaFiles.writeTextFile(path, 'written after')`,
      join(dir, 'after.md'),
    )
    expect(readFileSync(join(dir, 'after.md'), 'utf8')).toBe('written after')
    for (const url of opened.writes.slice(-8)) await cancel(host, url)
    expect(temporaries(dir)).toEqual([])
  })

  it('a cancelled upload lets go of its temporary at once and leaves the file', async () => {
    const target = join(dir, 'kept.md')
    writeFileSync(target, 'the earlier export')
    const { url } = (await invoke(host, 'plugin:fs|write_text_file', { path: target })) as {
      url: string
    }
    expect(await post(host, url, 1000)).toEqual('')
    expect(temporaries(dir)).toHaveLength(1)
    expect(await cancel(host, url)).toEqual([200, ''])
    expect(temporaries(dir)).toEqual([])
    expect(await post(host, `${url}/last`, 1)).toEqual('unknown write ticket')
    expect(readFileSync(target, 'utf8')).toBe('the earlier export')
  })

  it('refuses the dropped folder itself as the file to write, however it is spelled', async () => {
    for (const path of [dir, `${dir}/`, `${dir}/.`, `${dir}/sub/..`, `${dir}/sub`]) {
      expect(await invoke(host, 'plugin:fs|write_text_file', { path })).toEqual({
        rejected: `failed to write file at path: ${path}: Is a directory`,
      })
    }
    expect(
      temporaries(dirname(dir)).filter((name) => name.startsWith(`.${basename(dir)}.`)),
    ).toEqual([])
    expect(temporaries(dir)).toEqual([])
  })

  it('refuses a piece, a body and bodies held at once over their bounds, with their texts', async () => {
    const target = join(dir, 'piece.md')
    const write = (await invoke(host, 'plugin:fs|write_text_file', { path: target })) as {
      url: string
    }
    expect(await post(host, write.url, 16 * MiB + 1)).toEqual(
      `failed to write file at path: ${target}: a piece larger than 16 MiB is refused`,
    )
    expect(temporaries(dir)).toEqual([])

    const open = async () => ((await invoke(host, 'open_relay_body', {})) as { url: string }).url
    expect(await post(host, await open(), 16 * MiB + 1)).toEqual(
      'relay body upload failed: a piece larger than 16 MiB is refused',
    )
    const long = await open()
    for (let i = 0; i < 5; i++) expect(await post(host, long, 12 * MiB)).toEqual('')
    expect(await post(host, long, 12 * MiB)).toEqual(
      'relay body upload failed: a body larger than 64 MiB is refused',
    )
    // Four bodies of 60 MiB are held; a fifth passes 256 MiB on its second piece.
    const held = [await open(), await open(), await open(), await open(), await open()]
    for (const url of held.slice(0, 4))
      for (let i = 0; i < 5; i++) expect(await post(host, url, 12 * MiB)).toEqual('')
    expect(await post(host, held[4]!, 12 * MiB)).toEqual('')
    expect(await post(host, held[4]!, 12 * MiB)).toEqual(
      'relay body upload failed: the relay bodies held at once would pass 256 MiB',
    )
    for (const url of held.slice(0, 4)) expect(await cancel(host, url)).toEqual([200, ''])
    const after = await open()
    expect(await post(host, after, 12 * MiB)).toEqual('')
    expect(await relayCall()).toMatchObject({ status: 200 })
  })
})

describe('bodies and answers the relays hold', () => {
  const unreading = new UnreadingUpstream()
  const answers = new HeldAnswerUpstream(100)
  // Long enough that the held calls are all begun before the first one stalls on a busy machine:
  // a call ends that long after its last byte moved.
  const stall = 20
  const stalled = `request failed: the upstream took and sent nothing for ${stall} seconds`
  let host: HostSession
  let pid = 0
  const rssMiB = () => statusKb(pid, 'VmRSS') / 1024

  /**
   * Starts a relay call in the page without waiting for it; a body of `inline` bytes, made in the
   * page, goes in its payload. `outcome(key)` tells how it ended.
   */
  const begin = (key: string, name: string, args: Record<string, unknown>, inline = 0) =>
    host.session.run(
      `(key, name, args, inline) => {
        const calls = (window.__relayCalls ??= {})
        calls[key] = 'running'
        if (inline > 0) args.payload.body = 'x'.repeat(inline)
        window.__ORVANTA_HOST__.invoke(name, args).then(
          (answer) => (calls[key] = { status: answer.status, length: answer.body.length }),
          (error) => (calls[key] = { rejected: error }),
        )
      }`,
      key,
      name,
      args,
      inline,
    )
  const outcome = (key: string) =>
    host.session.run<unknown>(`(key) => window.__relayCalls[key]`, key)
  const ended = async (key: string) => {
    await until(`call ${key} to end`, async () => (await outcome(key)) !== 'running', 60_000)
    return outcome(key)
  }
  const responses = (extra: Record<string, unknown> = {}) => ({
    payload: { apiUrl: '/api/llm/responses', headers: {}, body: '' },
    ...extra,
  })
  const uploadBody = async (megabytes: number) => {
    const { id, url } = (await invoke(host, 'open_relay_body', {})) as { id: string; url: string }
    for (let left = megabytes; left > 0; left -= 12)
      expect(await post(host, left > 12 ? url : `${url}/last`, Math.min(left, 12) * MiB)).toEqual(
        '',
      )
    return id
  }

  beforeAll(async () => {
    await Promise.all([unreading.start(), answers.start()])
    host = await HostSession.start({
      env: {
        ORVANTA_LLM_RESPONSES_ORIGIN: unreading.origin,
        ORVANTA_ASR_ORIGIN: answers.origin,
        ORVANTA_LLM_CHAT_ORIGIN: upstream.origin,
        ORVANTA_TEST_RELAY_STALL_SECONDS: String(stall),
      },
    })
    pid = host.hostPid()
  })

  afterAll(async () => {
    await host?.stop()
    await Promise.all([unreading.stop(), answers.stop()])
  })

  it('counts a body until its call ends, inline or uploaded, and ends calls that stall', async () => {
    const idle = rssMiB()
    // Two uploaded bodies of 64 MiB and two inline ones of 60 MiB: 248 MiB toward an upstream that
    // reads none of it; a small call to it is never answered. Uploaded first, so the calls follow
    // one another closely.
    const uploads = [await uploadBody(64), await uploadBody(64)]
    for (const [i, bodyUpload] of uploads.entries())
      await begin(`up-${i + 1}`, 'proxy_llm', responses({ bodyUpload }))
    for (const key of ['inline-1', 'inline-2']) await begin(key, 'proxy_llm', responses(), 60 * MiB)
    await begin('small', 'proxy_llm', responses(), 2)
    await until('five calls at the upstream', () => unreading.accepted === 5)

    const full = 'the relay bodies held at once would pass 256 MiB'
    await begin('one-more', 'proxy_llm', responses(), 12 * MiB)
    expect(await ended('one-more')).toEqual({ rejected: `request failed: ${full}` })
    const { url } = (await invoke(host, 'open_relay_body', {})) as { url: string }
    expect(await post(host, url, 12 * MiB)).toEqual(`relay body upload failed: ${full}`)

    for (const key of ['up-1', 'up-2', 'inline-1', 'inline-2', 'small'])
      expect(await ended(key)).toEqual({ rejected: stalled })
    await until('the bodies to be given back', () => rssMiB() < idle + 64, 30_000)

    await begin('too-large', 'proxy_llm', responses(), 64 * MiB + 1)
    expect(await ended('too-large')).toEqual({
      rejected: 'request failed: a body larger than 64 MiB is refused',
    })
    await begin('after', 'proxy_llm', responses({ bodyUpload: await uploadBody(64) }))
    await until('the call after at the upstream', () => unreading.accepted === 6)
    expect(await ended('after')).toEqual({ rejected: stalled })
  })

  it('bounds the answers held at once across calls: the calls that would pass it fail', async () => {
    const idle = rssMiB()
    // Four answers of 100 MiB that end only when let: two fit in 256 MiB, the others fail.
    const submit = { payload: { endpoint: 'submit', headers: {}, body: '{}' } }
    for (const key of ['a', 'b', 'c', 'd']) await begin(key, 'proxy_volc_asr', submit)
    const rejected = async () => {
      const all = await Promise.all(['a', 'b', 'c', 'd'].map(outcome))
      return all.filter((one) => one !== 'running')
    }
    await until('two answers refused', async () => (await rejected()).length === 2, 60_000)
    expect(await rejected()).toEqual([
      { rejected: 'request failed: the answers held at once would pass 256 MiB' },
      { rejected: 'request failed: the answers held at once would pass 256 MiB' },
    ])
    expect(rssMiB()).toBeLessThan(idle + 256 + 64)
    answers.finish()
    const done = await Promise.all(['a', 'b', 'c', 'd'].map(ended))
    expect(done.filter((one) => JSON.stringify(one).includes('rejected'))).toHaveLength(2)
    expect(done.filter((one) => !JSON.stringify(one).includes('rejected'))).toEqual([
      { status: 200, length: 100 * MiB },
      { status: 200, length: 100 * MiB },
    ])
  })

  it('never cuts a stream that goes on arriving for longer than the stall', async () => {
    const line = (text: string) =>
      Buffer.from(`data: ${JSON.stringify({ choices: [{ delta: { content: text } }] })}\n\n`)
    // 30 s of pieces a second apart: longer than the stall.
    const pieces = Array.from({ length: 30 }, (_, i) => line(`第${i}段`))
    upstream.enqueue({
      pieces: [
        rawResponse(
          '200 OK',
          ['Content-Type: text/event-stream', 'Transfer-Encoding: chunked'],
          '',
        ),
        ...chunked(pieces),
      ],
      delayMs: 1000,
    })
    const heard = await host.session.run<{ chunks: string; errors: string[] }>(
      `async () => {
        const bridge = window.__ORVANTA_HOST__
        let chunks = ''
        const errors = []
        let finish
        const finished = new Promise((resolve) => (finish = resolve))
        await Promise.all([
          bridge.listen('llm_stream_chunk', (e) => (chunks += e.payload.chunk)),
          bridge.listen('llm_stream_error', (e) => errors.push(e.payload.message)),
          bridge.listen('llm_stream_done', () => finish()),
        ])
        const payload = { apiUrl: '/api/llm/chat/completions', headers: {}, body: '{}' }
        await bridge.invoke('start_proxy_llm_stream', { requestId: 'slow', payload })
        await finished
        return { chunks, errors }
      }`,
    )
    expect(heard.errors).toEqual([])
    expect(heard.chunks).toBe(pieces.map(String).join(''))
  })

  it('says an answer header past the client limit is too large', async () => {
    upstream.enqueue({
      pieces: [
        rawResponse('200 OK', [`X-Large: ${'a'.repeat(200_000)}`, 'Content-Length: 2'], '{}'),
      ],
    })
    await begin('header', 'proxy_llm', {
      payload: { apiUrl: '/api/llm/chat/completions', headers: {}, body: '{}' },
    })
    expect(await ended('header')).toEqual({
      rejected: "request failed: the answer's header is too large",
    })
  })
})

describe('how the host ends', () => {
  const profile = mkdtempSync(join(tmpdir(), 'orvanta-ends-profile-'))
  const temp = mkdtempSync(join(tmpdir(), 'orvanta-ends-tmp-'))
  const dir = mkdtempSync(join(tmpdir(), 'orvanta-ends-'))
  // Latin-1 bytes: a name that is not UTF-8 reaches the page through an alias folder in TMPDIR.
  const latin1 = Buffer.concat([
    Buffer.from(`${dir}/`),
    Buffer.from('Vorlesung \xdcbung.md', 'latin1'),
  ])
  const running: HostSession[] = []

  const start = async (env: Record<string, string> = {}) => {
    const host = await HostSession.start({ dataDir: profile, env: { TMPDIR: temp, ...env } })
    running.push(host)
    await host.session.execute(files)
    return host
  }
  const dropUnreadableName = async (host: HostSession) => {
    await dropFiles([`file://${dir}/Vorlesung%20%DCbung.md`])
    await until('the alias folder', () => aliasFolders(temp).length > 0)
    await dropAndWait(host, dir)
  }
  const openUpload = async (host: HostSession, name: string) => {
    const opened = await invoke(host, 'plugin:fs|write_text_file', { path: join(dir, name) })
    expect(opened).toHaveProperty('url')
    const { url } = opened as { url: string }
    expect(await post(host, url, 100)).toEqual('')
    return url
  }
  const endWith = async (host: HostSession, signal: NodeJS.Signals, everyProcess = false) => {
    const pid = host.hostPid()
    const web = descendants(pid, 'WebKitWebProces')
    process.kill(pid, signal)
    // As a session that ends sends it: to the web process too, at the same time.
    if (everyProcess) for (const child of web) process.kill(child, signal)
    await until(`the host to end on ${signal}`, () => !isAlive(pid))
    await host.stop({ keepData: true })
  }

  beforeAll(() => writeFileSync(latin1, 'notes'))

  // Every host a test started ends with it, however the test ends: the next start needs the profile.
  afterEach(async () => {
    for (const host of running.splice(0)) await host.stop({ keepData: true })
  })

  afterAll(() => {
    for (const folder of [profile, temp, dir]) rmSync(folder, { recursive: true, force: true })
  })

  it('an idle upload is dropped with its temporary once its time is up', async () => {
    const host = await start({ ORVANTA_TEST_UPLOAD_IDLE_MS: '1500' })
    await dropAndWait(host, dir)
    const url = await openUpload(host, 'idle.md')
    expect(temporaries(dir)).toHaveLength(1)
    await until('the idle upload to be dropped', () => temporaries(dir).length === 0)
    expect(await post(host, `${url}/last`, 1)).toEqual('unknown write ticket')
  })

  it('a start removes the temporaries and drop aliases a killed run left', async () => {
    const killed = await start()
    await dropUnreadableName(killed)
    for (const name of ['a.md', 'b.md', 'c.md']) await openUpload(killed, name)
    await endWith(killed, 'SIGKILL')
    expect(temporaries(dir)).toHaveLength(3)
    expect(aliasFolders(temp)).toHaveLength(1)

    await start()
    expect(temporaries(dir)).toEqual([])
    expect(aliasFolders(temp)).toEqual([])
  })

  it.each([
    ['SIGTERM', false],
    ['SIGINT', false],
    ['SIGHUP', false],
    ['SIGTERM', true],
    ['SIGINT', true],
  ] as const)(
    '%s ends the host as closing its window does (its web process signalled too: %s)',
    async (signal, everyProcess) => {
      const host = await start()
      await dropUnreadableName(host)
      await openUpload(host, 'unfinished.md')
      // A write the page just made, and one it makes as it is hidden.
      await host.session.run(`() => {
        window.__ORVANTA_STORAGE__.setItem('just-written', '${signal} ✓')
        addEventListener('pagehide', () => window.__ORVANTA_STORAGE__.setItem('on-pagehide', '${signal}'))
      }`)
      await endWith(host, signal, everyProcess)
      expect(temporaries(dir)).toEqual([])
      expect(aliasFolders(temp)).toEqual([])

      const after = await start()
      const stored = await after.session.run<unknown>(
        `() => ['just-written', 'on-pagehide'].map((key) => window.__ORVANTA_STORAGE__.getItem(key))`,
      )
      expect(stored).toEqual([`${signal} ✓`, signal])
    },
  )
})
