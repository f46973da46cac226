// The notes toolbar's colour picker and the smart-note popup in Chromium, with real pointer input.
import { execFileSync } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import type { Browser, Page } from 'playwright-core'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { makeTopic } from '../../web/testing/testTopic'
import { chatStreamEvents, sseBody } from '../fakes/llmFake'
import { launchChromium, openPage, serveDist } from './harness/browser'

let work: string
let clip: Buffer
let server: Awaited<ReturnType<typeof serveDist>>
let browser: Browser
let page: Page

const editorHtml = () => page.locator('.ProseMirror').innerHTML()
// Conditions, not times: a busy machine may take seconds to load the Markdown kit or to draw.
const poll = <T>(probe: () => Promise<T>) => expect.poll(probe, { timeout: 30_000 })

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), 'orvanta-notes-browser-'))
  const file = join(work, 'clip.webm')
  execFileSync('ffmpeg', [
    ...['-hide_banner', '-loglevel', 'error', '-y'],
    ...['-f', 'lavfi', '-i', 'testsrc=size=640x360:rate=5:duration=4'],
    ...['-c:v', 'libvpx', '-b:v', '200k', file],
  ])
  clip = readFileSync(file)
  server = await serveDist([
    (req, res) => {
      if (req.url === '/clip.webm') {
        res.writeHead(200, { 'content-type': 'video/webm' }).end(clip)
        return true
      }
      if (req.url === '/api/llm/chat/completions') {
        res.writeHead(200, { 'content-type': 'text/event-stream' })
        res.end(sseBody(chatStreamEvents(['**要点**', '：秩'])))
        return true
      }
      return false
    },
  ])
  browser = await launchChromium()
  const topic = makeTopic({ id: 't', notes: '<p>alpha beta</p>' })
  page = await openPage(browser, server.url)
  await page.evaluate(
    (library) => {
      localStorage.setItem('orvanta-topic-storage', library)
    },
    JSON.stringify({ state: { topics: [topic], activeTopicId: topic.id }, version: 6 }),
  )
  await page.reload()
  await page.waitForSelector('.ProseMirror')
})

afterAll(async () => {
  await browser?.close()
  await server?.close()
  rmSync(work, { recursive: true, force: true })
})

async function selectAll() {
  await page.locator('.ProseMirror p').click()
  await page.keyboard.press('Control+A')
}

describe('colour picker in Chromium', () => {
  it('applies the default colours first, then a typed colour and its opacity', async () => {
    await selectAll()
    await page.getByRole('button', { name: '背景高亮', exact: true }).click()
    await poll(editorHtml).toContain('<mark data-color="#fef08a"')
    await page.getByRole('button', { name: '文本颜色', exact: true }).click()
    await poll(editorHtml).toContain('<span style="color: #000000">')

    await page.getByRole('button', { name: '更多颜色' }).nth(1).click()
    const picker = page.locator('[data-color-picker="背景高亮"]')
    await picker.getByText('自定义颜色').click()
    const hex = picker.getByRole('textbox', { name: '十六进制颜色' })
    await hex.fill('12')
    expect(await hex.inputValue()).toBe('#000000')
    await hex.fill('#1E90FF')
    await poll(editorHtml).toContain('data-color="#1e90ff"')
    await picker.getByRole('slider', { name: '不透明度' }).fill('0.5')
    await poll(editorHtml).toContain('data-color="#1e90ff80"')
    expect(await editorHtml()).toContain('linear-gradient(to top, #1e90ff80 40%, transparent 40%)')
    // The popover stays open while custom colours apply; a click outside closes it.
    expect(await picker.isVisible()).toBe(true)
    await page.mouse.click(1200, 700)
    await poll(() => picker.isVisible()).toBe(false)
  })
})

describe('smart-note popup in Chromium', () => {
  it('drags by its header and stops at the window edges', async () => {
    await page.evaluate(async () => {
      const video = document.createElement('video')
      video.className = 'orvanta-player'
      video.muted = true
      video.src = '/clip.webm'
      document.body.append(video)
      await new Promise((ok) => (video.onloadeddata = ok))
    })
    await page.locator('.ProseMirror p').click()
    await page.getByRole('button', { name: '智能记笔记' }).click()
    const popup = page.locator('[data-smart-note-popup]')
    await popup.waitFor()
    await poll(() => popup.innerText()).toContain('秩')
    const header = popup.locator('[data-smart-note-header]')
    const viewport = page.viewportSize() ?? { width: 0, height: 0 }
    for (const [x, y] of [
      [-3000, -3000],
      [3000, 3000],
    ] as const) {
      const box = await header.boundingBox()
      if (!box) throw new Error('no header')
      await page.mouse.move(box.x + 100, box.y + 10)
      await page.mouse.down()
      await page.mouse.move(box.x + 100 + x / 2, box.y + 10 + y / 2, { steps: 5 })
      await page.mouse.move(box.x + 100 + x, box.y + 10 + y, { steps: 5 })
      await page.mouse.up()
      const moved = await popup.boundingBox()
      if (!moved) throw new Error('no popup')
      if (x < 0) expect([moved.x, moved.y]).toEqual([0, 0])
      else {
        expect(moved.x + moved.width).toBeCloseTo(viewport.width, 0)
        expect(moved.y + moved.height).toBeCloseTo(viewport.height, 0)
      }
    }
  })
})
