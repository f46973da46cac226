// The settings dialog and the global search in Chromium, driven by real keys, typing and the wheel:
// outside the host the settings live in the browser's localStorage, and the search reaches the
// last of thousands of hits.
import type { Browser, Page } from 'playwright-core'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { makeSegments, makeTopic } from '../../web/testing/testTopic'
import { launchChromium, openPage, serveDist } from './harness/browser'

const hits = 5000

let server: Awaited<ReturnType<typeof serveDist>>
let browser: Browser
let page: Page

beforeAll(async () => {
  server = await serveDist()
  browser = await launchChromium()
  page = await openPage(browser, server.url)
  const texts = Array.from({ length: hits }, (_, i) => `第 ${i} 段 marker`)
  const topic = makeTopic({ id: 'many', title: '五千段', transcripts: makeSegments(texts, 2) })
  await page.evaluate(
    (library) => localStorage.setItem('orvanta-topic-storage', library),
    JSON.stringify({ state: { topics: [topic], activeTopicId: null }, version: 6 }),
  )
  await page.reload()
  await page.waitForSelector('[data-sidebar]')
})

afterAll(async () => {
  await browser?.close()
  await server?.close()
})

describe('the settings dialog in a plain browser', () => {
  it('keeps what is saved in localStorage, across a reload', async () => {
    const dialog = page.locator('[data-model-settings]')
    const field = (key: string) => dialog.locator(`[data-setting="${key}"]`)
    await page.getByRole('button', { name: '模型设置' }).click()
    await field('llmApiKey').pressSequentially('sk-browser-only')
    await field('tosBucket').pressSequentially('my-bucket')
    await dialog.getByRole('button', { name: '保存设置' }).click()
    await dialog.waitFor({ state: 'detached' })

    const stored = await page.evaluate(() => ({
      host: '__ORVANTA_STORAGE__' in window,
      record: localStorage.getItem('orvanta-model-settings'),
    }))
    expect(stored.host).toBe(false)
    expect(JSON.parse(stored.record ?? 'null')?.state.settings).toMatchObject({
      llmApiKey: 'sk-browser-only',
      tosBucket: 'my-bucket',
      asrLanguage: 'zh-CN',
    })

    await page.reload()
    await page.getByRole('button', { name: '模型设置' }).click()
    await expect.poll(() => field('llmApiKey').inputValue()).toBe('sk-browser-only')
    expect(await field('llmApiKey').getAttribute('type')).toBe('password')
    await dialog.getByRole('button', { name: '关闭' }).click()
    await dialog.waitFor({ state: 'detached' })
  })
})

describe('the global search in a plain browser', () => {
  it('scrolls by the wheel to the last of 5,000 hits, drawing only the rows in view', async () => {
    await page.keyboard.press('Control+k')
    const input = page.locator('[data-global-search] input')
    await expect.poll(() => input.evaluate((e) => e === document.activeElement)).toBe(true)
    await page.keyboard.type('marker')
    const scroller = page.locator('[data-search-scroller]')
    await scroller.waitFor()
    await scroller.hover()

    const last = page.locator(`[data-search-scroller] [data-index="${hits - 1}"]`)
    // Rows are measured as they are drawn, so the list's height settles while it scrolls.
    for (let i = 0; i < 400 && !(await last.isVisible()); i++) await page.mouse.wheel(0, 20_000)
    await expect.poll(() => last.isVisible()).toBe(true)
    expect(await last.textContent()).toContain(`第 ${hits - 1} 段`)
    const drawn = await page.locator('[data-search-scroller] [data-index]').count()
    expect(drawn).toBeLessThan(60)
    await page.screenshot({ path: 'test-results/chromium-search-last-hit.png' })
  })
})
