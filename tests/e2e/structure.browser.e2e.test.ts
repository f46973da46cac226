// The structure views, the mind-map canvas and export in Chromium: the built page with a seeded
// library, the model reached through the page's relative path (forwarded to the loopback fake),
// the exported page opened from its file with the package site answered by routing.
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import type { Browser, Page } from 'playwright-core'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { startLlmFake, type LlmFake } from '../fakes/llmFake'
import {
  courseTopic,
  duplicateIdMindmap,
  markdownOutline,
  starMindmap,
  unlinkedMindmap,
} from './fixtures/structureCourse'
import { forward, launchChromium, openPage, serveDist } from './harness/browser'
import type { Topic } from '../../web/store/types'

declare global {
  interface Window {
    __downloadNames: string[]
  }
}

const results = resolve('test-results')
const mermaidFile = resolve('node_modules/mermaid-export/dist/mermaid.min.js')
const mermaidUrl = /^https:\/\/unpkg\.com\/mermaid@10\.9\.8\/dist\/mermaid\.min\.js$/

let browser: Browser
let server: Awaited<ReturnType<typeof serveDist>>
let model: LlmFake
let work: string

const library: Topic[] = [
  courseTopic(),
  courseTopic({ id: 'unlinked', title: '无连线', mindmap: unlinkedMindmap }),
  courseTopic({ id: 'star', title: '星形', mindmap: starMindmap }),
  courseTopic({ id: 'dup', title: '重复 id', mindmap: duplicateIdMindmap }),
  courseTopic({ id: 'markdown', title: '降级大纲', outline: markdownOutline }),
]

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), 'orvanta-structure-browser-'))
  model = await startLlmFake()
  server = await serveDist([
    forward(() => model.origin, { '/api/llm/chat/completions': '/api/llm/chat/completions' }),
  ])
  browser = await launchChromium()
  mkdirSync(results, { recursive: true })
}, 120_000)

afterAll(async () => {
  await browser?.close()
  await server?.close()
  await model?.close()
  if (work) rmSync(work, { recursive: true, force: true })
})

/** The page with the library stored and the structure tab open on `topicId`. */
async function openStructure(topicId = 'course-1'): Promise<Page> {
  const page = await openPage(browser, server.url)
  await page.evaluate(
    (text) => localStorage.setItem('orvanta-topic-storage', text),
    JSON.stringify({ state: { topics: library, activeTopicId: topicId }, version: 6 }),
  )
  await page.reload()
  await page.getByRole('tab', { name: '内容结构' }).click()
  await page.waitForSelector('[data-structure-view] .cube')
  return page
}

/** Waits until no transition runs (the cube's turn, the boxes' fade), for a picture. */
const still = (page: Page) =>
  page.waitForFunction(() =>
    document
      .getAnimations()
      .every((a) => a.playState !== 'running' || a.effect?.getTiming().iterations === Infinity),
  )

const rotation = (page: Page) =>
  page.$eval('.cube', (cube) => (cube as HTMLElement).style.getPropertyValue('--rotate-y'))

interface Box {
  id: string
  label: string
  x: number
  y: number
  width: number
  height: number
}

/** The boxes of the canvas in `scope` once all are placed and shown, in flow coordinates. */
async function laidOutBoxes(page: Page, scope: string, count: number): Promise<Box[]> {
  const nodes = `${scope} .react-flow__node`
  await page.waitForFunction(
    ({ nodes, count }) => {
      const found = [...document.querySelectorAll<HTMLElement>(nodes)]
      return found.length === count && found.every((node) => node.style.opacity === '1')
    },
    { nodes, count },
  )
  return page.$$eval(nodes, (found) =>
    found.map((node) => {
      const match = /translate\(([-\d.]+)px, ?([-\d.]+)px\)/.exec(
        (node as HTMLElement).style.transform,
      )
      return {
        id: node.getAttribute('data-id') ?? '',
        label: node.textContent ?? '',
        x: Number(match?.[1]),
        y: Number(match?.[2]),
        width: (node as HTMLElement).offsetWidth,
        height: (node as HTMLElement).offsetHeight,
      }
    }),
  )
}

const viewport = (page: Page, scope: string) =>
  page.$eval(
    `${scope} .react-flow__viewport`,
    (element) => (element as HTMLElement).style.transform,
  )

/**
 * Waits until the boxes have stopped gliding, the view has stood still from one frame to the next
 * and, for a fit, every box of the canvas lies inside it. The boxes glide for 0.5 s and the fit
 * starts 50 ms after the layout, so a still view before the glide ends is not yet the fitted one.
 * The check polls once a frame and must answer at once (a promise would count as true), so the
 * view of the previous frame is kept on the window.
 */
const fitted = (page: Page, scope: string, fit = true) =>
  page.waitForFunction(
    ({ scope, fit }) => {
      const canvas = document.querySelector(`${scope} .react-flow`)!.getBoundingClientRect()
      const viewport = document.querySelector<HTMLElement>(`${scope} .react-flow__viewport`)!
      const inside = [...document.querySelectorAll(`${scope} .react-flow__node`)].every((node) => {
        const box = node.getBoundingClientRect()
        return (
          box.left >= canvas.left &&
          box.right <= canvas.right &&
          box.top >= canvas.top &&
          box.bottom <= canvas.bottom
        )
      })
      const gliding = document
        .getAnimations()
        .some((a) => a.playState === 'running' && a.effect?.getTiming().iterations !== Infinity)
      const views = ((window as { __views?: Record<string, string> }).__views ??= {})
      const still = views[scope] === viewport.style.transform
      views[scope] = viewport.style.transform
      return !gliding && (inside || !fit) && still
    },
    { scope, fit },
    { polling: 'raf' },
  )

const centreX = (box: Box) => box.x + box.width / 2
const scaleOf = (transform: string) => Number(/scale\(([\d.]+)\)/.exec(transform)?.[1])

const face = '[data-face="mindmap"]'

describe('the structure views in Chromium', () => {
  it('turns the cube by the shorter way and draws the three faces', async () => {
    const page = await openStructure()
    expect(await rotation(page)).toBe('0deg')
    await page.screenshot({ path: join(results, 'chromium-structure-outline.png') })
    const seen: string[] = []
    for (const tab of ['ppt', 'mindmap', 'outline', 'outline', 'mindmap', 'outline']) {
      await page.click(`[data-face-tab="${tab}"]`)
      seen.push(await rotation(page))
      if (tab === 'mindmap' && seen.length === 2) {
        await laidOutBoxes(page, face, 7)
        await fitted(page, face)
        await still(page)
        await page.screenshot({ path: join(results, 'chromium-structure-mindmap.png') })
      }
    }
    expect(seen).toEqual(['-120deg', '-240deg', '-360deg', '-360deg', '-240deg', '-360deg'])
    expect(await page.getAttribute('[data-face-tab="outline"]', 'aria-pressed')).toBe('true')

    // The JSON outline as a timeline: a detail at its chapter's time has no chip of its own.
    const chips = await page.$$eval('[data-face="outline"] [data-outline-time]', (found) =>
      found.map((chip) => chip.textContent),
    )
    expect(chips).toEqual(['00:00:02', '00:00:05', '00:00:08', '00:00:10', '00:00:14'])
    expect(await page.textContent('[data-face="outline"]')).toContain('周期信号 <b>x(t)</b>')
    await page.context().close()
  })

  it('draws a Markdown outline on the rail with time buttons, its raw HTML and script links as text', async () => {
    const page = await openStructure('markdown')
    const outline = page.locator('[data-face="outline"]')
    await outline.locator('[data-seek-seconds]').first().waitFor()
    const times = await outline
      .locator('[data-seek-seconds]')
      .evaluateAll((found) =>
        found.map((b) => [b.textContent, b.getAttribute('data-seek-seconds')]),
      )
    expect(times).toEqual([
      ['00:05', '5'],
      ['1:02:03', '3723'],
      ['05:12', '312'],
    ])
    expect(
      await outline.locator('ul.outline-timeline-container > li.outline-timeline-item').count(),
    ).toBe(3)
    expect(await outline.locator('b, img, a').count()).toBe(0)
    // The paragraph's single line break stays a break.
    expect(await outline.locator('p:has-text("点我") br').count()).toBe(1)
    const text = await outline.textContent()
    expect(text).toContain('[123:45] 不是时间')
    expect(text).toContain('<img src=x onerror=alert(1)>')
    await still(page)
    await page.screenshot({ path: join(results, 'chromium-structure-markdown-outline.png') })
    await page.context().close()
  })

  it('lays maps out left to right: one column, a star, ranks that never overlap, repeated ids', async () => {
    const page = await openStructure('unlinked')
    await page.click('[data-face-tab="mindmap"]')
    const column = await laidOutBoxes(page, face, 3)
    expect(new Set(column.map(centreX)).size).toBe(1)
    const byY = [...column].sort((a, b) => a.y - b.y)
    for (let i = 1; i < byY.length; i++)
      expect(byY[i]!.y - (byY[i - 1]!.y + byY[i - 1]!.height)).toBeCloseTo(40, 0)
    // The long label wraps inside the stored maximum width into a taller box.
    const long = column.find((box) => box.label.startsWith('乙'))!
    expect(long.width).toBeLessThanOrEqual(280)
    expect(long.height).toBeGreaterThan(column.find((box) => box.label === '甲')!.height)

    await page.click('[data-sidebar] [data-topic-id="star"]')
    const star = await laidOutBoxes(page, face, 5)
    const root = star.find((box) => box.id === 'fallback-1')!
    const children = star.filter((box) => box !== root)
    expect(new Set(children.map(centreX)).size).toBe(1)
    expect(Math.min(...children.map((box) => box.x))).toBeCloseTo(root.x + root.width + 100, 0)

    await page.click('[data-sidebar] [data-topic-id="course-1"]')
    const tree = await laidOutBoxes(page, face, 7)
    // Boxes of one rank share their centre line.
    const ranks: Box[][] = []
    for (const box of [...tree].sort((a, b) => centreX(a) - centreX(b))) {
      const last = ranks.at(-1)
      if (last && Math.abs(centreX(last[0]!) - centreX(box)) < 1) last.push(box)
      else ranks.push([box])
    }
    expect(ranks.map((rank) => rank.length)).toEqual([1, 3, 3])
    for (const rank of ranks) {
      const sorted = [...rank].sort((a, b) => a.y - b.y)
      for (let i = 1; i < sorted.length; i++)
        expect(sorted[i]!.y).toBeGreaterThanOrEqual(sorted[i - 1]!.y + sorted[i - 1]!.height + 39)
    }

    await page.click('[data-sidebar] [data-topic-id="dup"]')
    const repeated = await laidOutBoxes(page, face, 3)
    expect(repeated.map((box) => box.label).sort()).toEqual(['b', '根', '第一个 a'])
    await page.context().close()
  })

  it('keeps the map read-only while pan, zoom and fit work', async () => {
    const page = await openStructure()
    await page.click('[data-face-tab="mindmap"]')
    const before = await laidOutBoxes(page, face, 7)
    await fitted(page, face)
    const fittedView = await viewport(page, face)
    const edges = await page.locator(`${face} .react-flow__edge`).count()

    const node = page.locator(`${face} .react-flow__node[data-id="c1"]`)
    const nodeBox = (await node.boundingBox())!
    await page.mouse.move(nodeBox.x + nodeBox.width / 2, nodeBox.y + nodeBox.height / 2)
    await page.mouse.down()
    await page.mouse.move(nodeBox.x + 10, nodeBox.y + 80, { steps: 5 })
    await page.mouse.up()
    await page.mouse.click(nodeBox.x + nodeBox.width / 2, nodeBox.y + nodeBox.height / 2)
    const handle = (await page
      .locator(`${face} .react-flow__node[data-id="d1"] .source`)
      .boundingBox())!
    const target = (await page.locator(`${face} .react-flow__node[data-id="c3"]`).boundingBox())!
    await page.mouse.move(handle.x + handle.width / 2, handle.y + handle.height / 2)
    await page.mouse.down()
    await page.mouse.move(target.x + 5, target.y + 5, { steps: 5 })
    await page.mouse.up()
    const after = await laidOutBoxes(page, face, 7)
    expect(after.map(({ x, y }) => ({ x, y }))).toEqual(before.map(({ x, y }) => ({ x, y })))
    expect(await page.locator(`${face} .react-flow__node.selected`).count()).toBe(0)
    expect(await page.locator(`${face} .react-flow__edge`).count()).toBe(edges)
    // A press on a box pans like one on the pane; the fit button brings the map back.
    await page.click(`${face} .react-flow__controls-fitview`)
    await fitted(page, face)
    expect(scaleOf(await viewport(page, face))).toBeCloseTo(scaleOf(fittedView), 1)

    const pane = (await page.locator(`${face} .react-flow__pane`).boundingBox())!
    await page.mouse.move(pane.x + pane.width - 40, pane.y + 30)
    await page.mouse.down()
    await page.mouse.move(pane.x + pane.width - 140, pane.y + 80, { steps: 5 })
    await page.mouse.up()
    const panned = await viewport(page, face)
    expect(panned).not.toBe(fittedView)
    await page.mouse.move(pane.x + pane.width / 2, pane.y + pane.height / 2)
    await page.mouse.wheel(0, -300)
    await fitted(page, face, false)
    const zoomed = await viewport(page, face)
    expect(scaleOf(zoomed)).toBeGreaterThan(scaleOf(panned) * 1.1)

    expect(await page.locator(`${face} .react-flow__controls-interactive`).count()).toBe(0)
    expect(await page.locator(`${face} .react-flow__attribution`).count()).toBe(0)
    await page.click(`${face} .react-flow__controls-fitview`)
    await fitted(page, face)
    expect(scaleOf(await viewport(page, face))).toBeCloseTo(scaleOf(fittedView), 1)
    await page.context().close()
  })

  it('shows the map full screen on its own canvas and lays out a regenerated map again', async () => {
    model.reset()
    const page = await openStructure()
    await page.click('[data-face-tab="mindmap"]')
    await laidOutBoxes(page, face, 7)
    await page.click('[title="全屏显示"]')
    const full = '[data-mindmap-fullscreen]'
    await laidOutBoxes(page, full, 7)
    await fitted(page, full)
    expect(await page.textContent(`${full} h3`)).toBe('信号与系统 <b>第1讲</b> - 思维导图')
    expect(await viewport(page, full)).not.toBe(await viewport(page, face))
    await page.screenshot({ path: join(results, 'chromium-mindmap-fullscreen.png') })
    await page.click('[title="退出全屏"]')
    expect(await page.locator(full).count()).toBe(0)

    await page.click(`${face} button:has-text("重新生成")`)
    const dialog = page.locator('[data-regenerate-dialog="mindmap"]')
    await dialog.getByText('高级生成配置 (提示词)').click()
    expect(await dialog.locator('textarea').inputValue()).toBe(
      '请基于课程大纲构建层级分明的思维导图。节点标签（label）中请勿包含任何时间戳信息，保持简洁。',
    )
    await dialog.getByText('确认重生成').click()
    expect(await dialog.count()).toBe(0)
    // The fake's map: a root and one child per chapter title of the outline.
    const fresh = await laidOutBoxes(page, face, 4)
    expect(fresh.map((box) => box.label)).toContain('课程')
    expect(model.requests.map((request) => request.kind)).toEqual(['mindmap'])
    await page.context().close()
  })
})

describe('export in Chromium', () => {
  /** Exports the course in `format` with all three contents and returns the downloaded file. */
  async function download(page: Page, format: 'Markdown' | 'HTML 网页') {
    await page.getByRole('tab', { name: '我的笔记' }).click()
    await page.evaluate(() => {
      const click = HTMLAnchorElement.prototype.click
      window.__downloadNames ??= []
      HTMLAnchorElement.prototype.click = function () {
        window.__downloadNames.push(this.download)
        click.call(this)
      }
    })
    await page.click('button[title="导出内容"]')
    const dialog = page.locator('[data-export-dialog]')
    if (!(await dialog.locator('[data-export-content="mindmap"]').isChecked()))
      await dialog.locator('[data-export-content="mindmap"]').check()
    await dialog.getByText(format, { exact: true }).click()
    const [file] = await Promise.all([
      page.waitForEvent('download'),
      dialog.getByText('确认导出').click(),
    ])
    await dialog.waitFor({ state: 'detached' })
    await page.getByText('导出成功').first().waitFor()
    // The browser cleans the name it saves under; the page's own choice is the link's.
    const name = await page.evaluate(() => window.__downloadNames.at(-1))
    const path = join(work, `download.${format === 'Markdown' ? 'md' : 'html'}`)
    await file.saveAs(path)
    return { name, path, text: readFileSync(path, 'utf8') }
  }

  it('downloads the Markdown and HTML documents under the suggested names', async () => {
    const page = await openStructure()
    const markdown = await download(page, 'Markdown')
    expect(markdown.name).toBe('信号与系统 <b>第1讲<_b>-导出.md')
    expect(markdown.text).toMatch(
      /^# 信号与系统 <b>第1讲<\/b>\n\n## 大纲\n\n\[00:00:02\] 信号的分类\n\n/,
    )
    expect(markdown.text).toContain('从 `[00:05]` 开始讲==周期信号==。')
    expect(markdown.text).toContain('## 思维导图\n\n\n```mermaid\n')
    const html = await download(page, 'HTML 网页')
    expect(html.name).toBe('信号与系统 <b>第1讲<_b>-导出.html')
    writeFileSync(join(work, 'page.html'), html.text)
    writeFileSync(join(results, 'chromium-export.html'), html.text)
    writeFileSync(join(results, 'chromium-export.md'), markdown.text)
    await page.context().close()
  })

  it.each([
    ['the npm file', false],
    ['a file with one byte changed', true],
  ])('draws the exported diagram from %s only when it passes its check', async (_, tamper) => {
    const context = await browser.newContext({ viewport: { width: 1100, height: 900 } })
    const page = await context.newPage()
    const script = readFileSync(mermaidFile)
    if (tamper) script.writeUInt8(script.readUInt8(script.length - 2) ^ 1, script.length - 2)
    let served = 0
    await page.route(mermaidUrl, (route) => {
      served += 1
      return route.fulfill({
        status: 200,
        headers: { 'content-type': 'text/javascript', 'access-control-allow-origin': '*' },
        body: script,
      })
    })
    await page.route(/^https?:\/\//, (route) =>
      mermaidUrl.test(route.request().url()) ? route.fallback() : route.abort(),
    )
    await page.goto(`file://${join(work, 'page.html')}`)
    expect(served).toBe(1)
    expect(await page.title()).toBe('信号与系统 <b>第1讲</b>')
    if (tamper) {
      // The blocked script never defined the renderer; the load handler has already run.
      expect(await page.evaluate(() => 'mermaid' in window)).toBe(false)
      expect(await page.locator('pre.mermaid svg').count()).toBe(0)
      expect(await page.textContent('pre.mermaid')).toContain('graph LR')
    } else {
      await page.waitForSelector('pre.mermaid svg')
      expect(await page.locator('pre.mermaid svg .node').count()).toBe(7)
      expect(await page.textContent('pre.mermaid svg')).toContain('卷积 "A" & <B>')
      await page.locator('.outline-ts').first().waitFor()
      await page.screenshot({ path: join(results, 'chromium-export-page.png'), fullPage: true })
    }
    await context.close()
  })
})
