import { describe, expect, it } from 'vitest'
import { buildMindmapGraph } from '../course/mindmapGraph'
import {
  buildHtmlBody,
  buildMarkdownDocument,
  type ExportContent,
  type ExportInput,
  outlineAsMarkdown,
  outlineHtml,
  prepareOutlineMarkdown,
} from './exportDocument'
import { buildExportPage, mermaidScriptUrl } from './exportPage'
import { mindmapToMermaid } from './mindmapToMermaid'

const map = buildMindmapGraph(
  [
    { id: 'r', label: '根 "引号"\n换行', parentId: null },
    { id: 'c', label: '子', parentId: 'r' },
  ],
  [],
)

const jsonOutline = JSON.stringify([
  {
    time: '00:00:05',
    title: '引言',
    details: [
      { time: '00:00:05', content: '同一时间', subDetails: [] },
      { time: '00:01:10', content: '新时间', subDetails: ['补充一', '补充二'] },
    ],
  },
  { time: '00:02:00', title: '第二章', details: [] },
])

const input = (overrides: Partial<ExportInput> = {}): ExportInput => ({
  title: '信号与系统',
  outline: '[00:00:05] 引言\n[00:01:10] 傅里叶',
  mindmap: map,
  editorHtml: '<p>笔记正文</p>',
  editorJson: null,
  selected: new Set<ExportContent>(['note', 'outline']),
  ...overrides,
})

describe('outlineAsMarkdown', () => {
  it('writes a JSON outline as a line per chapter, point and explanation', () => {
    expect(outlineAsMarkdown(jsonOutline)).toBe(
      [
        '[00:00:05] 引言',
        '同一时间',
        '[00:01:10] 新时间',
        '- 补充一',
        '- 补充二',
        '',
        '[00:02:00] 第二章',
      ].join('\n'),
    )
  })

  it.each([
    ['Markdown', '# 课程大纲（降级生成）\n\n1. 第一'],
    ['a JSON object', '{"outline": []}'],
  ])('keeps %s as it is', (_, outline) => {
    expect(outlineAsMarkdown(outline)).toBe(outline)
  })

  it('reads chapters with missing or odd members as empty', () => {
    expect(outlineAsMarkdown('[{"title": 3, "details": [{"content": "点"}]}, null]')).toBe('3\n点')
  })
})

describe('prepareOutlineMarkdown', () => {
  it.each([
    ['three single-spaced lines', 'a\nb\nc', 'a\n\nb\n\nc'],
    ['CR LF', 'a\r\nb', 'a\n\nb'],
    ['blank lines', 'a\n\nb\n\n\nc', 'a\n\nb\n\n\nc'],
    ['line breaks at the ends', '\na\n', '\na\n'],
  ])('gives %s', (_, text, expected) => {
    expect(prepareOutlineMarkdown(text)).toBe(expected)
  })
})

describe('buildMarkdownDocument', () => {
  it('writes the sections in the file order whatever the order of choice', () => {
    const document = buildMarkdownDocument(
      input({ selected: new Set<ExportContent>(['mindmap', 'note', 'outline']) }),
    )
    expect(document).toMatch(
      /^# 信号与系统\n\n## 大纲\n\n\[00:00:05\] 引言\n\n\[00:01:10\] 傅里叶\n\n---\n\n## 笔记\n\n笔记正文\n\n---\n\n## 思维导图\n\n\n```mermaid\n/,
    )
    expect(document.endsWith('```\n\n\n')).toBe(true)
  })

  it.each([
    [
      'only the mind map',
      input({ selected: new Set<ExportContent>(['mindmap']) }),
      `## 思维导图\n\n${mindmapToMermaid(map)}\n\n`,
    ],
    [
      'a mind map without nodes: its heading only',
      input({ selected: new Set<ExportContent>(['mindmap']), mindmap: { nodes: [], edges: [] } }),
      '## 思维导图\n\n\n\n',
    ],
    [
      'an empty editor: the notes heading and its rule',
      input({ selected: new Set<ExportContent>(['note']), editorHtml: '<p></p>' }),
      '## 笔记\n\n\n\n---\n\n',
    ],
  ])('writes %s', (_, given, expected) => {
    expect(buildMarkdownDocument(given)).toBe(`# 信号与系统\n\n${expected}`)
  })

  it('leaves out an empty outline and absent notes', () => {
    expect(buildMarkdownDocument(input({ outline: '', editorHtml: '' }))).toBe('# 信号与系统\n\n')
  })
})

describe('the exported page', () => {
  const pageOf = (overrides: Partial<ExportInput>) => {
    const given = input(overrides)
    return new DOMParser().parseFromString(
      buildExportPage(given.title, buildHtmlBody(given)),
      'text/html',
    )
  }

  it.each([
    ['[01:05] 开场', ['[01:05]']],
    ['[01:05:12] 长时间 and [00:02]', ['[01:05:12]', '[00:02]']],
    ['[1:05] 一位数', []],
    ['`[01:05]` 代码里', ['[01:05]']],
  ])('puts a pill on the two-digit times of %s', (outline, pills) => {
    const page = pageOf({ outline, selected: new Set<ExportContent>(['outline']) })
    expect([...page.querySelectorAll('.outline-ts')].map((pill) => pill.textContent)).toEqual(pills)
  })

  it('leaves a time inside a link address as it is', () => {
    expect(outlineHtml('[看这里](https://example.com/a "[01:05]")')).toBe(
      '<p><a href="https://example.com/a" title="[01:05]">看这里</a></p>\n',
    )
  })

  it('shows raw HTML of the outline and the title as text', () => {
    const page = pageOf({
      title: '<b>粗</b>',
      outline: '<img src=x onerror="alert(1)">\n行内 <script>alert(2)</script>',
      selected: new Set<ExportContent>(['outline']),
    })
    expect(page.title).toBe('<b>粗</b>')
    expect(page.querySelector('h1')?.textContent).toBe('<b>粗</b>')
    expect(page.querySelector('b, img[onerror], .ProseMirror script')).toBeNull()
    expect(page.body.textContent).toContain('<img src=x onerror="alert(1)">')
  })

  it.each([
    ['javascript:alert(1)', null],
    ['JavaScript:alert(1)', null],
    ['data:text/html,<b>x</b>', null],
    ['https://example.com/x', 'https://example.com/x'],
    ['mailto:a@example.com', 'mailto:a@example.com'],
    ['#第二章', '#%E7%AC%AC%E4%BA%8C%E7%AB%A0'],
  ])('keeps a live link to %s only when it is web, mail or in-page', (target, href) => {
    const page = pageOf({
      outline: `[点我](${target})`,
      selected: new Set<ExportContent>(['outline']),
    })
    expect(page.querySelector('.ProseMirror a')?.getAttribute('href') ?? null).toBe(href)
    expect(page.body.textContent).toContain('点我')
  })

  it('writes the heading only, no Mermaid block, for a mind map without nodes', () => {
    const given = input({
      selected: new Set<ExportContent>(['mindmap']),
      mindmap: { nodes: [], edges: [] },
    })
    expect(buildHtmlBody(given)).toBe('<h2>思维导图</h2>')
    expect(buildMarkdownDocument(given)).toBe('# 信号与系统\n\n## 思维导图\n\n\n\n')
  })

  it('holds the diagram escaped in a Mermaid block and always both scripts', () => {
    const page = pageOf({ selected: new Set<ExportContent>(['mindmap']) })
    const block = page.querySelector('pre.mermaid')
    expect(block?.textContent?.split('\n').slice(1, 3)).toEqual([
      'graph LR',
      '  node0["根 #quot;引号#quot;<br/>换行"]',
    ])
    const bare = pageOf({ selected: new Set<ExportContent>(['note']) })
    for (const document of [page, bare]) {
      const loader = document.querySelector(`script[src="${mermaidScriptUrl}"]`)
      expect(loader?.getAttribute('integrity')).toMatch(/^sha384-[A-Za-z0-9+/]{64}$/)
      expect(loader?.getAttribute('crossorigin')).toBe('anonymous')
      expect(document.querySelectorAll('script')).toHaveLength(2)
    }
    expect(mermaidScriptUrl).toContain('mermaid@10.9.8/dist/mermaid.min.js')
  })
})
