import type { Browser } from 'playwright-core'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { launchChromium, openPage, serveDist } from './harness/browser'

describe('the page in a plain browser', () => {
  let browser: Browser
  let server: Awaited<ReturnType<typeof serveDist>>
  beforeAll(async () => {
    server = await serveDist()
    browser = await launchChromium()
  })
  afterAll(async () => {
    await browser?.close()
    await server?.close()
  })

  it('loads with title Orvanta, runs its module and has no host bridge', async () => {
    const page = await openPage(browser, server.url)
    expect(await page.title()).toBe('Orvanta')
    expect(await page.evaluate(() => document.documentElement.lang)).toBe('en')
    expect(await page.evaluate(() => '__ORVANTA_HOST__' in window)).toBe(false)
    await page.context().close()
  })

  it('serves the FFmpeg core under /ffmpeg/ with the build', async () => {
    const page = await openPage(browser, server.url)
    const sizes = await page.evaluate(async () =>
      Promise.all(
        ['/ffmpeg/ffmpeg-core.js', '/ffmpeg/ffmpeg-core.wasm'].map(async (p) => {
          const r = await fetch(p)
          return [r.status, (await r.arrayBuffer()).byteLength]
        }),
      ),
    )
    expect(sizes[0]?.[0]).toBe(200)
    expect(sizes[1]).toEqual([200, 32_129_114])
    await page.context().close()
  })
})
