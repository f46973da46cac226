import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react'
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest'
import { AnswerMarkdownView, type AnswerMarkdownViewProps } from './AnswerMarkdownView'

// The renderer and the highlighter load lazily, and loading them in jsdom on a busy machine takes
// a while: load them once up front, and give the one test that loads them afresh its time.
const loaded = { timeout: 30_000 }
vi.setConfig({ testTimeout: 60_000 })
beforeAll(() => Promise.all([import('./AnswerMarkdown'), import('./CodeHighlighter')]), 120_000)
afterEach(cleanup)

const header = () => screen.getByRole('button', { name: /深度思考/ })
const isOpen = () => header().getAttribute('aria-expanded') === 'true'
const body = () => document.querySelector('.x-markdown') as HTMLElement | null

/** Renders `props`, waits for the lazily loaded renderer, and gives a rerender for later steps. */
async function renderAnswer(props: AnswerMarkdownViewProps) {
  const view = render(<AnswerMarkdownView {...props} />)
  if (props.content.trim() !== '' && !props.content.includes('<think')) {
    await waitFor(() => expect(body()).not.toBeNull(), loaded)
  }
  return {
    ...view,
    update: (next: AnswerMarkdownViewProps) => view.rerender(<AnswerMarkdownView {...next} />),
  }
}

describe('AnswerMarkdownView thinking panel', () => {
  it('exists only with thinking', async () => {
    await renderAnswer({ content: '答案', thinking: '  ', status: 'success' })
    expect(screen.queryByText('深度思考')).toBeNull()
  })

  it('opens by itself while only reasoning streams, closes as the answer starts', async () => {
    const { update } = await renderAnswer({ content: '', thinking: '想', status: 'loading' })
    const steps: [AnswerMarkdownViewProps, boolean][] = [
      [{ content: '', thinking: '想一想', status: 'loading' }, true],
      [{ content: '答', thinking: '想一想', status: 'loading' }, false],
      [{ content: '答案', thinking: '想一想', status: 'loading' }, false],
      [{ content: '答案', thinking: '想一想', status: 'success' }, false],
    ]
    expect(isOpen()).toBe(true)
    expect(screen.getByText('想')).toBeTruthy()
    for (const [props, open] of steps) {
      update(props)
      expect(isOpen(), JSON.stringify(props)).toBe(open)
    }
  })

  it('closes by itself when a reasoning-only answer ends', async () => {
    const { update } = await renderAnswer({ content: '', thinking: '想', status: 'loading' })
    update({ content: '', thinking: '想', status: 'error' })
    expect(isOpen()).toBe(false)
  })

  it('keeps a panel the user opened on a finished answer, and one the user closed shut', async () => {
    const { update } = await renderAnswer({ content: '答案', thinking: '想', status: 'success' })
    expect(isOpen()).toBe(false)
    fireEvent.click(header())
    expect(isOpen()).toBe(true)
    update({ content: '答案。', thinking: '想', status: 'success' })
    expect(isOpen()).toBe(true)

    // Closed by the user while it streams: more reasoning does not reopen it.
    const streaming = await renderAnswer({ content: '', thinking: 'a', status: 'loading' })
    const second = () => screen.getAllByRole('button', { name: /深度思考/ })[1] as HTMLElement
    fireEvent.click(second())
    streaming.update({ content: '', thinking: 'ab', status: 'loading' })
    expect(second().getAttribute('aria-expanded')).toBe('false')
  })

  it('splits think tags and headings only without a given thinking', async () => {
    await renderAnswer({ content: '思考：甲\n回答：乙', status: 'success' })
    fireEvent.click(header())
    expect(screen.getByText('甲')).toBeTruthy()
    cleanup()
    await renderAnswer({ content: '思考：甲\n回答：乙', thinking: '', status: 'success' })
    expect(screen.queryByText('深度思考')).toBeNull()
    expect(body()?.textContent).toContain('思考：甲')
  })
})

describe('AnswerMarkdownView body', () => {
  it('shows the waiting text until the renderer has loaded, then the Markdown', async () => {
    vi.resetModules()
    const fresh = await import('./AnswerMarkdownView')
    render(<fresh.AnswerMarkdownView content="**粗体**" status="success" />)
    expect(screen.getByText('内容加载中...')).toBeTruthy()
    expect((await screen.findByText('粗体', {}, loaded)).tagName).toBe('STRONG')
  })

  it.each([
    ['an empty streaming answer without reasoning', { content: '', status: 'loading' }, true],
    [
      'an empty streaming answer with reasoning',
      { content: '', thinking: '想', status: 'loading' },
      false,
    ],
    ['an empty finished answer', { content: '', status: 'success' }, false],
  ] as const)('%s: body shown %s', async (_case, props, shown) => {
    render(<AnswerMarkdownView {...props} />)
    const waiting = screen.queryByText('内容加载中...')
    if (shown) await waitFor(() => expect(screen.queryByText('内容加载中...')).toBeNull(), loaded)
    else expect(waiting).toBeNull()
  })

  it.each([
    [
      'an image with onerror',
      '看 <img src="http://127.0.0.1:9/x" onerror="window.__hit=1"> 图',
      'img',
    ],
    ['a script block', '<script>window.__hit = 1</script>\n\n后文', 'script'],
  ])('shows %s as text', async (_case, content, tag) => {
    await renderAnswer({ content, status: 'success' })
    expect(body()?.querySelector(tag)).toBeNull()
    expect(body()?.textContent).toContain(`<${tag}`)
    expect((window as { __hit?: number }).__hit).toBeUndefined()
  })

  it('opens links in a new window', async () => {
    await renderAnswer({ content: '[文档](https://example.com/a)', status: 'success' })
    const link = screen.getByText('文档').closest('a') as HTMLAnchorElement
    expect(link.target).toBe('_blank')
    expect(link.getAttribute('href')).toBe('https://example.com/a')
  })

  it.each([
    ['link', '参见 [文档](https://exa', '链接生成中...'],
    ['image', '如图 ![示意](https://exa', '图片生成中...'],
    ['table', '| 名称 | 值 |\n| --', '表格生成中...'],
  ])('draws an unfinished %s as its placeholder while streaming', async (_kind, content, text) => {
    const { update } = await renderAnswer({ content: '开头\n\n', status: 'loading' })
    update({ content: `开头\n\n${content}`, status: 'loading' })
    await screen.findByText(text)
    expect(body()?.textContent).not.toContain('incomplete-')
  })
})

describe('AnswerMarkdownView code', () => {
  it.each([
    ['a code span in a sentence', '调用 `run()` 即可', 'inline', 'run()'],
    ['a one-line fence without a language', '```\nx = 1\n```', 'text', 'x = 1'],
    ['a fence with a language', '```Python\nprint(1)\n```', 'Python', 'print(1)'],
  ])('%s', async (_case, content, kind, code) => {
    await renderAnswer({ content, status: 'success' })
    if (kind === 'inline') {
      const span = screen.getByText(code)
      expect(span.tagName).toBe('CODE')
      expect(document.querySelector('[data-code-lang]')).toBeNull()
      return
    }
    const block = document.querySelector('[data-code-lang]') as HTMLElement
    expect(block.getAttribute('data-code-lang')).toBe(kind)
    expect(block.textContent).toContain(kind)
    await waitFor(() => expect(block.textContent).not.toContain('代码高亮加载中...'), loaded)
    expect(block.textContent).toContain(code)
  })

  it('copies the code text with the copy button', async () => {
    const writeText = vi.fn(() => Promise.resolve())
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true })
    await renderAnswer({ content: '```js\nlet a = 1\n```', status: 'success' })
    fireEvent.click(screen.getByRole('button', { name: '复制' }))
    expect(writeText).toHaveBeenCalledWith('let a = 1\n')
  })

  it('leaves a Mermaid block undrawn while the answer streams, even once its fence closed', async () => {
    const chart = '```MERMAID\ngraph TD\nA-->B\n```\n\n还在写'
    const { update } = await renderAnswer({ content: chart, status: 'loading' })
    expect(screen.getByText('Mermaid 图表生成中...')).toBeTruthy()
    await act(async () => update({ content: chart, status: 'success' }))
    expect(screen.queryByText('Mermaid 图表生成中...')).toBeNull()
  })
})
