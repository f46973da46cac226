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
