// What the student sees of a failing storage, in Chromium: notes typed while localStorage is full
// (the notice stays until a later save goes through), the host's write state at start and from its
// event, and the topics that could not be read, listed under the topic list.
import { execFileSync } from 'node:child_process'
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import type { Browser, Page } from 'playwright-core'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { makeTopic } from '../../web/testing/testTopic'
import { launchChromium, openPage, serveDist, serveFolder } from './harness/browser'

const repo = resolve(import.meta.dirname, '../..')
const TOPICS = 'orvanta-topic-storage'
const poll = <T>(probe: () => Promise<T>) => expect.poll(probe, { timeout: 30_000 })

let work: string
let server: Awaited<ReturnType<typeof serveDist>>
let browser: Browser

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), 'orvanta-storage-health-'))
  const harness = join(work, 'harness')
  execFileSync('npx', ['vite', 'build', '--config', 'tests/e2e/player.vite.config.ts'], {
    cwd: repo,
    env: { ...process.env, ORVANTA_HARNESS_OUT: harness },
    stdio: 'ignore',
  })
  server = await serveDist([serveFolder(harness)])
  browser = await launchChromium()
})

afterAll(async () => {
  await browser?.close()
  await server?.close()
  if (work) rmSync(work, { recursive: true, force: true })
})

const storedNotes = (page: Page) =>
  page.evaluate((key) => {
    const text = localStorage.getItem(key)
    return text === null ? null : (JSON.parse(text).state.topics[0]?.notes as string)
  }, TOPICS)

describe('a full localStorage in a plain browser', () => {
  it('keeps the notice up while notes cannot be written and drops it once they are', async () => {
    const page = await openPage(browser, server.url)
    const topic = makeTopic({ id: 'lec', title: '线性代数 第二讲', notes: '<p>开头</p>' })
    await page.evaluate(
      (library) => localStorage.setItem('orvanta-topic-storage', library),
      JSON.stringify({ state: { topics: [topic], activeTopicId: 'lec' }, version: 6 }),
    )
    await page.reload()
    await page.locator('.ProseMirror p').click()
    await page.keyboard.press('End')

    // Another program's keys take every byte the origin may hold.
    const filled = await page.evaluate(() => {
      let size = 1 << 22
      let count = 0
      while (size >= 1) {
        try {
          localStorage.setItem(`other-app-fill-${count}`, 'x'.repeat(size))
          count++
        } catch {
          size = Math.floor(size / 2)
        }
      }
      return count
    })
    expect(filled).toBeGreaterThan(0)

    await page.keyboard.type('满了')
    const notice = page.locator('[data-storage-write-notice]')
    await notice.waitFor()
    expect(await notice.textContent()).toContain('不要关闭窗口')
    expect(await notice.textContent()).toMatch(/quota/i)
    const notesFailure = page.locator('[data-notes-save-failure]')
    await notesFailure.waitFor()
    expect(await notesFailure.textContent()).toContain('笔记保存失败')
    expect(await storedNotes(page)).toBe('<p>开头</p>')
    await page.screenshot({ path: 'test-results/chromium-storage-write-notice.png' })

    await page.evaluate(() => {
      for (const key of Object.keys(localStorage))
        if (key.startsWith('other-app-fill-')) localStorage.removeItem(key)
    })
    // Still up: nothing held has been written yet.
    expect(await notice.isVisible()).toBe(true)
    await page.keyboard.type('又好了')
    await notice.waitFor({ state: 'detached', timeout: 30_000 })
    await notesFailure.waitFor({ state: 'detached' })
    await poll(() => storedNotes(page)).toBe('<p>开头满了又好了</p>')
    await page.context().close()
  })
})

describe('the host storage write state', () => {
  it('shows the failure the host reports at start and follows its event', async () => {
    const context = await browser.newContext({ viewport: { width: 1440, height: 800 } })
    await context.route(/^https?:\/\/(?!127\.0\.0\.1)/, (route) => route.abort())
    // A host storage that holds what it was given and reports a full disk.
    await context.addInitScript(() => {
      const data = new Map<string, string>([['orvanta-local-storage-copied', '1']])
      let failure: string | null = 'storage write failed: database or disk is full'
      const report = (next: string | null) => {
        failure = next
        window.dispatchEvent(new CustomEvent('orvanta-storage-write', { detail: { failure } }))
      }
      Object.assign(window, {
        __ORVANTA_STORAGE__: {
          getItem: (key: string) => data.get(key) ?? null,
          setItem: (key: string, value: string) => void data.set(key, String(value)),
          removeItem: (key: string) => void data.delete(key),
          writeFailure: () => failure,
        },
        fakeHostReport: report,
      })
    })
    const page = await context.newPage()
    await page.goto(server.url)
    const notice = page.locator('[data-storage-write-notice]')
    await notice.waitFor()
    expect(await notice.textContent()).toContain('database or disk is full')

    await page.evaluate(() =>
      (window as unknown as { fakeHostReport: (f: null) => void }).fakeHostReport(null),
    )
    await notice.waitFor({ state: 'detached' })
    await page.evaluate(() =>
      (window as unknown as { fakeHostReport: (f: string) => void }).fakeHostReport(
        'storage write failed: database is locked',
      ),
    )
    await notice.waitFor()
    expect(await notice.textContent()).toContain('database is locked')
    await context.close()
  })
})

describe('unreadable topics', () => {
  it('are listed under the topic list, damaged ones apart from those retried', async () => {
    const context = await browser.newContext({ viewport: { width: 1440, height: 800 } })
    await context.route(/^https?:\/\/(?!127\.0\.0\.1)/, (route) => route.abort())
    const page = await context.newPage()
    await page.goto(`${server.url}/player.harness.html`)
    await page.waitForFunction(() => !!window.orvantaPlayer)
    await page.evaluate(
      (topics) => {
        window.orvantaPlayer.useTopicStore.setState({ topics, activeTopicId: null })
        window.orvantaPlayer.mount()
        window.orvantaPlayer.useStorageHealth.getState().setUnreadableTopics([
          {
            name: 'p3',
            title: '概率论 第三讲',
            message: 'storage read failed: database disk image is malformed',
            damaged: true,
          },
          {
            name: 'p4',
            title: null,
            message: 'storage read failed: database is locked',
            damaged: false,
          },
        ])
      },
      [
        makeTopic({ id: 'p1', title: '概率论 第一讲' }),
        makeTopic({ id: 'p2', title: '概率论 第二讲' }),
      ],
    )
    const block = page.locator('[data-unreadable-topics]')
    await block.waitFor()
    expect(await block.textContent()).toContain('2 个主题无法读取')
    expect(await block.locator('[data-unreadable-topic="p3"]').textContent()).toContain('已损坏')
    expect(await block.locator('[data-unreadable-topic="p4"]').textContent()).toContain('正在重试')
    // Drawn inside the sidebar, below the rows of the topics that did load.
    const rowBottom = await page
      .locator('[data-topic-id="p2"]')
      .evaluate((e) => e.getBoundingClientRect().bottom)
    const blockTop = await block.evaluate((e) => e.getBoundingClientRect().top)
    expect(blockTop).toBeGreaterThanOrEqual(rowBottom)
    await page.screenshot({ path: 'test-results/chromium-unreadable-topics.png' })
    await context.close()
  })
})
