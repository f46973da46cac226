import { describe, expect, it } from 'vitest'
import source from './bridgeScript.js?raw'

type Posted = { token: string; name: string; args: string | string[] }
type Bridge = {
  invoke(name: string, args?: unknown): Promise<unknown>
  listen(event: string, handler: (event: unknown) => void): Promise<() => void>
}
type FakeWindow = Record<string, unknown> & {
  __ORVANTA_HOST__?: Bridge
  alert?: (message?: unknown) => unknown
  confirm?: (message?: unknown) => unknown
}

/** Runs the script as the host injects it, in a window whose message handler answers `reply`. */
function load(reply: (message: Posted) => unknown, prepare?: (win: FakeWindow) => void) {
  const posted: Posted[] = []
  const errors: unknown[] = []
  const win: FakeWindow = {
    webkit: {
      messageHandlers: {
        orvanta: {
          postMessage: (message: Posted) => {
            posted.push(message)
            return reply(message)
          },
        },
      },
    },
  }
  win.top = win
  prepare?.(win)
  const script = source
    .replaceAll('__TOKEN__', JSON.stringify('the token'))
    .replaceAll('__DISPATCH__', JSON.stringify('__dispatch'))
  new Function('window', 'console', script)(win, { error: (e: unknown) => errors.push(e) })
  return { win, posted, errors, bridge: win.__ORVANTA_HOST__! }
}

const answer = (value: unknown) => JSON.stringify({ ok: true, value })
const joined = (args: string | string[]) => (Array.isArray(args) ? args.join('') : args)

describe('the bridge page script', () => {
  it('sends the token, the name and the arguments as JSON text in their member order', async () => {
    const { bridge, posted } = load(() => answer(7))
    await expect(bridge.invoke('proxy_llm', { b: 1, a: [2] })).resolves.toBe(7)
    await expect(bridge.invoke('plugin:fs|stat')).resolves.toBe(7)
    expect(posted).toEqual([
      { token: 'the token', name: 'proxy_llm', args: '{"b":1,"a":[2]}' },
      { token: 'the token', name: 'plugin:fs|stat', args: '{}' },
    ])
  })

  it.each([
    ['an answer', () => answer({ url: 'u' }), { resolves: { url: 'u' } }],
    ['an answer in pieces', () => ['{"ok":true,', '"value":"long"}'], { resolves: 'long' }],
    ['a failure text', () => JSON.stringify({ ok: false, error: 'no' }), { rejects: 'no' }],
    ['a reply that is not JSON', () => '{"ok":', { rejects: 'bridge reply could not be read' }],
    ['a refused message', () => Promise.reject(new Error('gone')), { rejects: 'gone' }],
    [
      'a message that cannot be sent',
      () => {
        throw new Error('too large')
      },
      { rejects: 'too large' },
    ],
  ])('settles on %s', async (_, reply, outcome) => {
    const call = load(reply).bridge.invoke('c', {})
    if ('resolves' in outcome) await expect(call).resolves.toEqual(outcome.resolves)
    else await expect(call).rejects.toBe(outcome.rejects)
  })

  it('sends a long argument in pieces of a million units, never cutting a surrogate pair', async () => {
    const { bridge, posted } = load(() => answer(null))
    const piece = 2 ** 20
    // The pair's first half is the last unit of the first piece of '{"text":"…"}'.
    const text = 'a'.repeat(piece - 10) + '\u{1f600}' + 'b'.repeat(piece) + 'c'
    await bridge.invoke('write', { text })
    const args = posted[0]!.args as string[]
    expect(args.map((p) => p.length)).toEqual([piece - 1, piece, 5])
    expect(JSON.parse(args.join(''))).toEqual({ text })
    await bridge.invoke('short', { text: 'x' })
    expect(posted[1]!.args).toBe('{"text":"x"}')
  })

  it('turns lone surrogates in names, keys and texts into U+FFFD', async () => {
    const { bridge, posted } = load(() => answer(null))
    await bridge.invoke('cmd\ud800', {
      ['k\udfff']: 'a\ud800b',
      nested: ['\udc00'],
      pair: '\u{1f600}',
    })
    expect(posted[0]!.name).toBe('cmd\ufffd')
    expect(JSON.parse(joined(posted[0]!.args))).toEqual({
      'k\ufffd': 'a\ufffdb',
      nested: ['\ufffd'],
      pair: '\u{1f600}',
    })
  })

  it('delivers host events to listeners until they unlisten, past one that throws', async () => {
    const { win, bridge, errors } = load(() => answer(null))
    const seen: unknown[] = []
    await bridge.listen('drop', () => {
      throw new Error('listener failed')
    })
    const unlisten = await bridge.listen('drop', (event) => seen.push(event))
    const dispatch = win.__dispatch as (event: string, payload: unknown) => void
    dispatch('drop', { paths: ['/a'] })
    dispatch('other', 1)
    unlisten()
    dispatch('drop', 2)
    expect(seen).toEqual([{ event: 'drop', payload: { paths: ['/a'] } }])
    expect(errors).toHaveLength(2)
  })

  it('alert returns at once and confirm answers with a promise, both through the host', async () => {
    const { win, posted } = load((message) =>
      answer(message.name === 'plugin:dialog|confirm' ? true : null),
    )
    expect(win.alert!()).toBeUndefined()
    await expect(win.confirm!(42)).resolves.toBe(true)
    expect(posted.map(({ name, args }) => [name, JSON.parse(joined(args))])).toEqual([
      ['plugin:dialog|message', { message: '' }],
      ['plugin:dialog|confirm', { message: '42' }],
    ])
  })

  it.each([
    ['a frame below the top', (win: FakeWindow) => void (win.top = {})],
    ['a window without the handler', (win: FakeWindow) => void delete win.webkit],
  ])('defines nothing in %s', (_, prepare) => {
    const { win } = load(() => answer(null), prepare)
    expect(win.__ORVANTA_HOST__).toBeUndefined()
    expect(win.alert).toBeUndefined()
  })
})
