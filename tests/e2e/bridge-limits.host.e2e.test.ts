// What one bridge call or message can do to the real host's window: calls with more members,
// text or NULs than a call may carry refused whole as soon as they are read, and long messages
// and bursts of confirms shown one short window at a time, the window answering all the while.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { RawUpstream } from './fixtures/rawUpstream'
import { answerDialog, windowsNamed, xdotool } from './harness/desktop'
import { invoke, until } from './harness/bridgeCall'
import { HostSession } from './harness/host'

const upstream = new RawUpstream()
let host: HostSession

beforeAll(async () => {
  await upstream.start()
  host = await HostSession.start({ env: { ORVANTA_LLM_RESPONSES_ORIGIN: upstream.origin } })
})

afterAll(async () => {
  await host?.stop()
  await upstream.stop()
})

/** A call of many keys made in the page, with a small call made beside it; both outcomes. */
const beside = (build: string) =>
  host.session.run<[unknown, unknown]>(`async () => {
    const invoke = (name, args) =>
      window.__ORVANTA_HOST__.invoke(name, args).catch((error) => ({ rejected: error }))
    const keys = (count) => Object.fromEntries(Array.from({ length: count }, (_, i) => ['k' + i, 'v']))
    const [name, args] = ${build}
    return Promise.all([invoke(name, args), invoke('plugin:event|listen', {})])
  }`)

describe('a call that carries more than a call may', () => {
  it('is refused at once for an argument object of 100,000 keys, a call beside it answered', async () => {
    expect(await beside(`['no_such_command', keys(100000)]`)).toEqual([
      { rejected: 'bridge call refused: arguments with more than 1024 members in one object' },
      null,
    ])
  })

  it('is refused before the relay for 300,000 header names', async () => {
    upstream.reset()
    const [refused, answered] = await beside(
      `['proxy_llm', { payload: { apiUrl: '/api/llm/responses', headers: keys(300000), body: '{}' } }]`,
    )
    expect(refused).toEqual({
      rejected: 'bridge call refused: arguments with more than 1024 members in one object',
    })
    expect(answered).toBeNull()
    // A relay call within the bounds still goes through.
    expect(
      await invoke(host, 'proxy_llm', {
        payload: { apiUrl: '/api/llm/responses', headers: { 'x-trace': '1' }, body: '{}' },
      }),
    ).toMatchObject({ status: 200 })
    expect(upstream.exchanges).toHaveLength(1)
  })

  it('is refused by its length for an inline body past 65 MiB, before the relay', async () => {
    upstream.reset()
    const outcome = await host.session.run<unknown>(`() =>
      window.__ORVANTA_HOST__.invoke('proxy_llm', {
        payload: { apiUrl: '/api/llm/responses', headers: {}, body: 'x'.repeat(66 * 2 ** 20) },
      }).catch((error) => ({ rejected: error }))`)
    expect(outcome).toEqual({ rejected: 'bridge call refused: arguments longer than 65 MiB' })
    expect(upstream.exchanges).toHaveLength(0)
    expect(await invoke(host, 'plugin:event|listen', {})).toBeNull()
  })
})

describe('a NUL in a call', () => {
  // Each message is the bridge script's own (its token read as it posts one) with one part
  // changed; the unchanged message is answered.
  const posted = (change: string) =>
    host.session.run<unknown>(`async () => {
      const handler = window.webkit.messageHandlers.orvanta
      const post = handler.postMessage
      let message
      handler.postMessage = function (m) {
        message = m
        return post.call(this, m)
      }
      try {
        await window.__ORVANTA_HOST__.invoke('plugin:event|listen', {})
      } finally {
        handler.postMessage = post
      }
      const change = ${change}
      return Promise.resolve(handler.postMessage(change(message))).then(
        (raw) => JSON.parse(Array.isArray(raw) ? raw.join('') : raw),
        (error) => ({ failed: String(error) }),
      )
    }`)

  it.each([
    ['nothing changed', '(m) => m', { ok: true, value: null }],
    [
      'the command name',
      `(m) => ({ ...m, name: m.name + '\\u0000junk' })`,
      { ok: false, error: 'bridge call refused: a NUL character in the command name' },
    ],
    [
      'the token',
      `(m) => ({ ...m, token: m.token + '\\u0000junk' })`,
      { ok: false, error: 'bridge call refused: unknown caller' },
    ],
    [
      'the argument text',
      `(m) => ({ ...m, args: '{}\\u0000junk' })`,
      { ok: false, error: 'bridge call refused: a NUL character in the arguments' },
    ],
    [
      'a piece of the argument text',
      `(m) => ({ ...m, args: ['{"message":"a', '\\u0000', 'b"}'] })`,
      { ok: false, error: 'bridge call refused: a NUL character in the arguments' },
    ],
  ])('in %s is refused whole, never cut there', async (_, change, answer) => {
    expect(await posted(change)).toEqual(answer)
  })
})

describe('the page messages', () => {
  it('shows a long alert cut short and a burst of confirms one window at a time, in order', async () => {
    const before = await windowsNamed('Orvanta')
    const fresh = async () => (await windowsNamed('Orvanta')).filter((id) => !before.includes(id))
    const size = async (id: string) =>
      (await xdotool('getwindowgeometry', '--shell', id))
        .split('\n')
        .filter((line) => /^(WIDTH|HEIGHT)=/.test(line))
    // A million characters, then the window the first 2,000 and the mark make; then the burst.
    // Each step is answered once the host has taken its messages: the window answers meanwhile.
    await host.session.run(`async () => {
      window.__confirms = []
      window.alert('word '.repeat(200000))
      window.alert('word '.repeat(400) + '\u2026')
      for (let i = 0; i < 1000; i++)
        window.confirm('confirm ' + i).then((answer) => window.__confirms.push([i, answer]))
      await window.__ORVANTA_HOST__.invoke('plugin:event|listen', {})
    }`)
    await until('the first message window', async () => (await fresh()).length > 0)
    const [long] = await fresh()
    expect(await fresh()).toHaveLength(1)
    const shown = await size(long!)
    await answerDialog('Orvanta', 'Return', before)
    await until('the second message window', async () => (await fresh()).length === 1)
    const [cut] = await fresh()
    expect(await size(cut!)).toEqual(shown)
    await answerDialog('Orvanta', 'Return', before)

    const confirms = () => host.session.execute<[number, boolean][]>('return window.__confirms')
    const expected: [number, boolean][] = []
    for (const [i, key, answer] of [
      [0, 'alt+o', true],
      [1, 'Escape', false],
      [2, 'alt+o', true],
    ] as const) {
      await until(`confirm ${i} on screen`, async () => (await fresh()).length === 1)
      expect(await confirms()).toEqual(expected)
      await answerDialog('Orvanta', key, before)
      expected.push([i, answer])
      await until(
        `confirm ${i} answered`,
        async () => (await confirms()).length === expected.length,
      )
      expect(await confirms()).toEqual(expected)
    }

    // A reload drops the confirms not yet shown; the one on screen waits to be closed.
    await until('confirm 3 on screen', async () => (await fresh()).length === 1)
    await host.reloadWith('location.reload()')
    await answerDialog('Orvanta', 'Escape', before)
    await invoke(host, 'plugin:event|listen', {})
    expect(await fresh()).toEqual([])
  })
})
