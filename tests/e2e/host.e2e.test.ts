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
})
