// The chat's answer rendering in Chromium, built as the page builds it with the program stylesheet:
// Mermaid diagrams are measured and drawn by the real renderer.
import { execFileSync } from 'node:child_process'
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import type { Browser, Page } from 'playwright-core'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { AnswerMarkdownViewProps } from '../../web/chat/AnswerMarkdownView'
import { launchChromium } from './harness/browser'
import { HarnessServer } from './transcriptionServer'

let out: string
let server: HarnessServer
let browser: Browser
let page: Page

beforeAll(async () => {
  out = mkdtempSync(join(tmpdir(), 'orvanta-chat-harness-'))
  execFileSync('npx', ['vite', 'build', '--config', 'tests/e2e/chat/vite.config.ts'], {
    env: { ...process.env, ORVANTA_HARNESS_OUT: out },
    stdio: ['ignore', 'ignore', 'inherit'],
  })
  // The harness makes no speech calls; the server's forwarding is never used.
  server = new HarnessServer(out, 'http://127.0.0.1:9')
  await server.start()
  browser = await launchChromium()
  page = await (await browser.newContext({ viewport: { width: 800, height: 900 } })).newPage()
  await page.goto(`${server.origin}/tests/e2e/chat/harness.html`)
  await page.waitForSelector('body[data-ready="true"]')
})

afterAll(async () => {
  await browser?.close()
  await server?.stop()
  if (out) rmSync(out, { recursive: true, force: true })
})

const showAnswer = (props: AnswerMarkdownViewProps) =>
  page.evaluate((answer) => window.orvantaChat.showAnswer(answer), props)

describe('Mermaid diagrams in Chromium', () => {
  it('draws a finished diagram at its real size, from a data URL, and leaves no scratch shown', async () => {
    const chart =
      'graph TD\n  A[讲座开始] --> B{是否理解}\n  B -->|是| C[继续]\n  B -->|否| D[回看]'
    await showAnswer({
      content: `流程如下：\n\n\`\`\`mermaid\n${chart}\n\`\`\``,
      status: 'loading',
    })
    await page.getByText('Mermaid 图表生成中...').waitFor()

    await showAnswer({
      content: `流程如下：\n\n\`\`\`mermaid\n${chart}\n\`\`\``,
      status: 'success',
    })
    const image = page.locator('img[alt="Mermaid Chart"]')
    await image.waitFor()
    await page.waitForFunction(() => {
      const img = document.querySelector<HTMLImageElement>('img[alt="Mermaid Chart"]')
      return img?.complete && img.naturalWidth > 0
    })
    const drawn = await image.evaluate((img: HTMLImageElement) => ({
      src: img.src,
      width: img.naturalWidth,
      height: img.naturalHeight,
      svg: decodeURIComponent(img.src.slice(img.src.indexOf(',') + 1)),
      scratchShown: [...document.querySelectorAll<HTMLElement>('[id^="dmermaid-"]')].some(
        (element) => element.getBoundingClientRect().left > -1000,
      ),
    }))
    expect(drawn.src.startsWith('data:image/svg+xml;charset=utf-8,%3Csvg')).toBe(true)
    // Labels measured as 0 give an empty 16 x 16 picture.
    expect(drawn.width).toBeGreaterThan(100)
    expect(drawn.height).toBeGreaterThan(100)
    expect(drawn.svg).toContain('讲座开始')
    expect(drawn.scratchShown).toBe(false)

    await page.screenshot({ path: 'test-results/chat-mermaid.png' })
  })

  it('shows the error text for a diagram that cannot be parsed, and drops its scratch', async () => {
    await showAnswer({
      content: '```mermaid\ngraph TD\n  A -->\n```\n\n其余正文',
      status: 'success',
    })
    await page.getByText('Mermaid 语法错误或正在生成中').waitFor()
    expect(await page.getByText('其余正文').isVisible()).toBe(true)
    // Replacing the answer removes the block and with it the scratch the renderer left behind.
    await showAnswer({ content: '没有图了', status: 'success' })
    await page.getByText('没有图了').waitFor()
    expect(await page.locator('[id^="dmermaid-"]').count()).toBe(0)
  })
})
