import type { JSONContent } from '@tiptap/core'
import { Marked, type Tokens } from 'marked'
import type { MindmapGraph } from '../store/types'
import { exportHtmlToMarkdown } from './exportHtmlToMarkdown'
import { escapeHtmlText } from './exportPage'
import { mermaidDiagramText, mindmapToMermaid } from './mindmapToMermaid'
import { normalizedNotesElement, normalizeExportHtml } from './normalizeExportHtml'

export type ExportFormat = 'markdown' | 'html'
export type ExportContent = 'outline' | 'note' | 'mindmap'

/** What one export writes. */
export interface ExportInput {
  /** The document title: the topic's, or "无标题主题". */
  title: string
  /** The topic's outline text: a JSON chapter list or Markdown. */
  outline: string
  mindmap: MindmapGraph | null | undefined
  editorHtml: string
  editorJson: JSONContent | null | undefined
  selected: ReadonlySet<ExportContent>
}

function text(value: unknown): string {
  if (typeof value === 'string') return value
  return typeof value === 'number' ? String(value) : ''
}

function record(value: unknown): Record<string, unknown> {
  return typeof value === 'object' && value !== null ? (value as Record<string, unknown>) : {}
}

function list(value: unknown): unknown[] {
  return Array.isArray(value) ? value : []
}

function parseChapters(outline: string): unknown[] | null {
  try {
    const parsed: unknown = JSON.parse(outline)
    return Array.isArray(parsed) ? parsed : null
  } catch {
    return null
  }
}

const timed = (time: string, line: string) => (time ? `[${time}] ${line}` : line)

/**
 * The outline as Markdown. A JSON outline becomes one line per chapter ("[time] title"), per
 * point ("[time] content", the time only where it differs from its chapter's) and per
 * explanation ("- " + text, the list closed by a blank line), as the outline face shows it;
 * Markdown stays as it is.
 */
export function outlineAsMarkdown(outline: string): string {
  const chapters = parseChapters(outline)
  if (!chapters) return outline
  const lines: string[] = []
  for (const entry of chapters) {
    const chapter = record(entry)
    const chapterTime = text(chapter.time)
    lines.push(timed(chapterTime, text(chapter.title)))
    for (const point of list(chapter.details)) {
      const detail = record(point)
      const time = text(detail.time)
      lines.push(timed(time !== chapterTime ? time : '', text(detail.content)))
      const subs = list(detail.subDetails)
      for (const sub of subs) lines.push(`- ${text(sub)}`)
      // A blank line ends the list, or the next line would continue its last item.
      if (subs.length > 0) lines.push('')
    }
  }
  return lines.join('\n').trimEnd()
}

/** Each single line break of the outline doubled, so that every line is its own paragraph. */
export function prepareOutlineMarkdown(markdown: string): string {
  return markdown.replaceAll('\r\n', '\n').replace(/(?<=[^\n])\n(?=[^\n])/g, '\n\n')
}

/** The Markdown file: title, then outline, notes and mind map in this order, as selected. */
export function buildMarkdownDocument(input: ExportInput): string {
  let document = `# ${input.title}\n\n`
  if (input.selected.has('outline') && input.outline) {
    document += `## 大纲\n\n${prepareOutlineMarkdown(outlineAsMarkdown(input.outline))}\n\n---\n\n`
  }
  if (input.selected.has('note') && input.editorHtml) {
    const notes = exportHtmlToMarkdown(
      normalizedNotesElement(input.editorHtml, input.editorJson) ?? '',
    )
    document += `## 笔记\n\n${notes}\n\n---\n\n`
  }
  if (input.selected.has('mindmap') && input.mindmap) {
    document += `## 思维导图\n\n${mindmapToMermaid(input.mindmap)}\n\n`
  }
  return document
}

const liveLink = /^(?:https?:|mailto:|#)/i

// Outline text comes from the model: its raw HTML shows as text, and only web, mail and in-page
// links stay links (a "javascript:" target would run in the reader's browser).
const outlineParser = new Marked({
  gfm: true,
  breaks: true,
  renderer: {
    html: ({ text }: Tokens.HTML | Tokens.Tag) => escapeHtmlText(text),
    // false: the parser's own link, with its URL encoding.
    link(token: Tokens.Link) {
      return liveLink.test(token.href.trim()) ? false : this.parser.parseInline(token.tokens)
    },
  },
})

// Tags are passed over whole, so a time inside an attribute stays as it is.
const timeMark = /(<[^>]*>)|\[(\d{2}:\d{2}(?::\d{2})?)\]/g

/** The outline's HTML: GitHub-flavoured, line breaks kept, two-digit times as pills. */
export function outlineHtml(markdown: string): string {
  const html = outlineParser.parse(markdown, { async: false })
  return html.replace(timeMark, (match, tag: string | undefined, time: string | undefined) =>
    tag ? match : `<span class="outline-ts">[${time}]</span>`,
  )
}

/** The HTML page's body: the selected sections in the file's order, each but the map with a rule. */
export function buildHtmlBody(input: ExportInput): string {
  let body = ''
  if (input.selected.has('outline') && input.outline) {
    const markdown = outlineAsMarkdown(input.outline)
    try {
      body += `<h2>大纲</h2>\n${outlineHtml(markdown)}\n<hr>`
    } catch (failure) {
      console.error('大纲转换失败:', failure)
      body += `<h2>大纲</h2><pre style="white-space: pre-wrap; font-family: inherit;">${escapeHtmlText(markdown)}</pre><hr>`
    }
  }
  if (input.selected.has('note') && input.editorHtml) {
    body += `<h2>笔记</h2>${normalizeExportHtml(input.editorHtml, input.editorJson)}<hr>`
  }
  if (input.selected.has('mindmap') && input.mindmap) {
    // A map without nodes has no diagram: an empty block would be drawn as Mermaid's error
    // picture, so the section holds its heading only, as in the Markdown file.
    const diagram = mermaidDiagramText(mindmapToMermaid(input.mindmap))
    body += '<h2>思维导图</h2>'
    if (diagram) body += `<pre class="mermaid">${escapeHtmlText(diagram)}</pre>`
  }
  return body
}
