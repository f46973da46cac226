// The chat in Chromium, built as the page builds it with the program stylesheet: Mermaid diagrams
// measured and drawn by the real renderer, and the chat view calling the model fake directly.
import { execFileSync } from 'node:child_process'
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import type { Browser, Page } from 'playwright-core'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { AnswerMarkdownViewProps } from '../../web/chat/AnswerMarkdownView'
import { makeTopic } from '../../web/testing/testTopic'
import { startLlmFake, type LlmFake } from '../fakes/llmFake'
import { richAnswer, stagedReply } from './fixtures/chatStream'
import { launchChromium } from './harness/browser'
import { HarnessServer } from './transcriptionServer'

let out: string
let server: HarnessServer
let browser: Browser
let page: Page
let fake: LlmFake

beforeAll(async () => {
  fake = await startLlmFake()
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
  await fake?.close()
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
      box: decodeURIComponent(img.src)
        .match(/viewBox="([^"]*)"/)?.[1]
        ?.split(' ')
        .map(Number),
      svg: decodeURIComponent(img.src.slice(img.src.indexOf(',') + 1)),
      scratchShown: [...document.querySelectorAll<HTMLElement>('[id^="dmermaid-"]')].some(
        (element) => element.getBoundingClientRect().left > -1000,
      ),
    }))
    expect(drawn.src.startsWith('data:image/svg+xml;charset=utf-8,%3Csvg')).toBe(true)
    // Labels measured as 0 give an empty 16 x 16 picture.
    expect(drawn.box?.[2]).toBeGreaterThan(100)
    expect(drawn.box?.[3]).toBeGreaterThan(100)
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

describe('the chat view in direct mode', () => {
  it('streams reasoning, then Markdown with code and a diagram drawn once the answer ends', async () => {
    const staged = stagedReply('chat', [
      { deltas: richAnswer.thinking.slice(0, 2) },
      { deltas: richAnswer.thinking.slice(2) },
      { deltas: richAnswer.answer.slice(0, 5) },
      { deltas: richAnswer.answer.slice(5) },
    ])
    fake.enqueue(staged.reply)
    const topic = makeTopic({
      qaSessions: [{ id: 's1', title: '', messages: [], createdAt: 1, updatedAt: 1 }],
      activeQASessionId: 's1',
    })
    await page.evaluate(
      ([topics, url]) => window.orvantaChat.showChat(topics, { llmApiUrl: url }),
      [[topic], `${fake.origin}/v1/chat/completions`] as const,
    )
    const input = page.getByPlaceholder('针对当前视频提问...')
    await input.fill('这节课的重点是什么？')
    await input.press('Enter')

    const panel = page.getByRole('button', { name: '深度思考' })
    await page.waitForSelector('[data-thinking]:has-text("先回顾课程结构，")')
    expect(await panel.getAttribute('aria-expanded')).toBe('true')
    staged.release(1)
    staged.release(2)
    // The answer has started: the panel closed by itself; the diagram waits for the end.
    await page.getByText('Mermaid 图表生成中...').waitFor()
    expect(await panel.getAttribute('aria-expanded')).toBe('false')
    await page.screenshot({ path: 'test-results/chat-view-streaming.png' })

    staged.release(3)
    await page.locator('img[alt="Mermaid Chart"]').waitFor()
    await page.getByText('以上就是本节重点。').waitFor()
    const drawn = await page.evaluate(() => ({
      heading: document.querySelector('.x-markdown h2')?.textContent,
      strong: document.querySelector('.x-markdown strong')?.textContent,
      link: document.querySelector<HTMLAnchorElement>('.x-markdown a')?.target,
      cells: [...document.querySelectorAll('.x-markdown td')].map((cell) => cell.textContent),
      codeLang: document.querySelector('[data-code-lang]')?.getAttribute('data-code-lang'),
      // Prism splits highlighted code into token spans.
      tokens: document.querySelectorAll('[data-code-lang] span.token, [data-code-lang] code span')
        .length,
    }))
    expect(drawn).toMatchObject({
      heading: '本节要点',
      strong: '矩阵的秩',
      link: '_blank',
      cells: ['秩', '线性无关的列数'],
      codeLang: 'python',
    })
    expect(drawn.tokens).toBeGreaterThan(3)
    expect(await page.getByText('这节课的重点是什么？').isVisible()).toBe(true)
    await page.screenshot({ path: 'test-results/chat-view-done.png', fullPage: true })

    const [answer] = (
      await page.evaluate(() => window.orvantaChat.topics())
    )[0]!.qaSessions[0]!.messages.slice(-1)
    expect(answer).toMatchObject({ status: 'done', thinking: '先回顾课程结构，再挑出重点。' })
  })
})
