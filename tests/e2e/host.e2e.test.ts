import { createServer } from 'node:net'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { HostSession } from './harness/host'

describe('host start-up', () => {
  let host: HostSession
  beforeAll(async () => {
    host = await HostSession.start()
  })
  afterAll(async () => {
    await host?.stop()
  })

  it('loads the page from the embedded table with title Orvanta and runs its module', async () => {
    expect(await host.session.title()).toBe('Orvanta')
    expect(await host.session.url()).toBe('orvanta://localhost/index.html')
    const rendered = await host.session.execute<boolean>(
      'return !!document.querySelector("#root [data-orvanta-root]")',
    )
    expect(rendered).toBe(true)
  })

  it('serves the page files from the embedded table with their types', async () => {
    const answers = await host.session.run<[string, number, string][]>(`async () => {
      const paths = ['/ffmpeg/ffmpeg-core.wasm', '/favicon.svg', '/assets/missing-00000000.js', '/']
      return Promise.all(paths.map(async (p) => {
        const r = await fetch(p)
        const body = await r.arrayBuffer()
        return [r.headers.get('content-type'), body.byteLength, p]
      }))
    }`)
    expect(answers[0]?.slice(0, 2)).toEqual(['application/wasm', 32_129_114])
    expect(answers[1]?.[0]).toBe('image/svg+xml')
    expect(answers[2]?.[0]).toBe('text/html')
    expect(answers[2]?.[1]).toBe(answers[3]?.[1])
  })
})

describe('host start-up without the network', () => {
  // Every proxy variable points at a recorder, so a request for any outside host reaches it.
  const asked: string[] = []
  const recorder = createServer((socket) => {
    socket.once('data', (head) => {
      asked.push(head.toString('latin1').split('\r\n')[0] ?? '')
      socket.end('HTTP/1.1 502 Bad Gateway\r\ncontent-length: 0\r\n\r\n')
    })
    socket.on('error', () => undefined)
  })
  let host: HostSession
  beforeAll(async () => {
    await new Promise<void>((r) => recorder.listen(0, '127.0.0.1', r))
    const address = recorder.address()
    const proxy = `http://127.0.0.1:${typeof address === 'object' && address ? address.port : 0}`
    // The driver reaches the host over loopback, which stays direct.
    const env: Record<string, string> = {
      no_proxy: '127.0.0.1,localhost',
      NO_PROXY: '127.0.0.1,localhost',
    }
    for (const name of ['http_proxy', 'https_proxy', 'all_proxy'])
      env[name] = env[name.toUpperCase()] = proxy
    host = await HostSession.start({ env })
  })
  afterAll(async () => {
    await host?.stop()
    recorder.close()
  })

  it('asks nothing of the outside while starting, and draws its font from the table', async () => {
    const seen = await host.session.run<{ fonts: string[]; sources: string[]; types: string[] }>(
      `async () => {
        await document.fonts.ready
        await Promise.all(['400 1em "JetBrains Mono"', '500 1em "JetBrains Mono"'].map((f) => document.fonts.load(f)))
        const fonts = [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family + ' ' + f.weight)
        const sources = [...document.styleSheets].flatMap((sheet) => [...sheet.cssRules])
          .filter((rule) => rule instanceof CSSFontFaceRule)
          .map((rule) => /url\\("?([^")]+)/.exec(rule.style.getPropertyValue('src'))[1])
        const files = sources.filter((url) => !url.startsWith('data:'))
        const types = await Promise.all(files.map(async (url) => (await fetch(url)).headers.get('content-type')))
        return { fonts: [...new Set(fonts)].sort(), sources, types: [...new Set(types)] }
      }`,
    )
    expect(seen.fonts).toEqual(['JetBrains Mono 400', 'JetBrains Mono 500'])
    // The six subsets of the remote stylesheet it replaces, in two weights; the smallest inline.
    expect(seen.sources).toHaveLength(12)
    for (const url of seen.sources)
      expect(url).toMatch(/^(\/assets\/jetbrains-mono-|data:font\/woff2)/)
    expect(seen.types).toEqual(['font/woff2'])
    expect(asked).toEqual([])

    // The recorder does hear what the web view asks of the outside: the check above can fail.
    await host.session.run(
      `async () => { await fetch('https://fonts.googleapis.com/css2').catch(() => undefined) }`,
    )
    expect(asked.some((line) => line.includes('fonts.googleapis.com'))).toBe(true)
  })
})
