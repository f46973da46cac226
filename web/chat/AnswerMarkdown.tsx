import '@ant-design/x-markdown/themes/light.css'
import { XMarkdown, type ComponentProps, type XMarkdownProps } from '@ant-design/x-markdown'
import { Lexer } from 'marked'
import { memo, useMemo, useRef, type ReactNode } from 'react'
import { MarkdownCode } from './MarkdownCode'

// The kit draws an unfinished link, image or table at the end of a streaming text as one of these
// self-closing tags; its raw-HTML escaping would otherwise show them as text.
const placeholderTag = /^<incomplete-(?:link|image|table) data-raw="[^"<>]*" \/>\s*$/

/** Our own placeholder tags pass through unchanged; `false` hands every other HTML to the kit. */
export function placeholderHtml({ raw }: { raw: string }): string | false {
  return placeholderTag.test(raw) ? raw : false
}

const config: XMarkdownProps['config'] = { renderer: { html: placeholderHtml } }

const streaming: XMarkdownProps['streaming'] = {
  hasNextChunk: true,
  enableAnimation: false,
  tail: false,
  incompleteMarkdownComponentMap: {
    link: 'incomplete-link',
    image: 'incomplete-image',
    table: 'incomplete-table',
  },
}

function PendingBox({ children }: { children: ReactNode }) {
  return (
    <span className="my-2 flex h-24 w-full animate-pulse items-center justify-center rounded-lg bg-slate-100 text-xs text-slate-400">
      {children}
    </span>
  )
}

function Pre({ children }: ComponentProps) {
  return <>{children}</>
}

const placeholders = {
  'incomplete-link': () => (
    <span className="text-indigo-400/80 underline decoration-indigo-300">链接生成中...</span>
  ),
  'incomplete-image': () => <PendingBox>图片生成中...</PendingBox>,
  'incomplete-table': () => <PendingBox>表格生成中...</PendingBox>,
}

// One map per answer status, so the kit's parser is not rebuilt on every piece of a stream.
const componentsWhile = (answerLoading: boolean): XMarkdownProps['components'] => ({
  pre: Pre,
  code: (props: ComponentProps) => <MarkdownCode {...props} answerLoading={answerLoading} />,
  ...placeholders,
})
const loadingComponents = componentsWhile(true)
const finishedComponents = componentsWhile(false)

// Top-level blocks of `text` (block structure only: inline lexing is the costly part), or null
// where the blocks could not stand alone: link definitions serve the whole text, and a carriage
// return is normalised away by the lexer, so its blocks would not give the text back.
function lexBlocks(text: string): string[] | null {
  if (text.includes('\r')) return null
  const lexer = new Lexer()
  const tokens = lexer.blockTokens(text, [])
  if (Object.keys(lexer.tokens.links).length > 0) return null
  const blocks: string[] = []
  for (const token of tokens) {
    // Blank lines belong to the block before them.
    if (token.type === 'space' && blocks.length > 0) blocks[blocks.length - 1] += token.raw
    else blocks.push(token.raw)
  }
  return blocks.join('') === text ? blocks : null
}

export interface MarkdownBlocks {
  text: string
  blocks: string[]
}

/**
 * The text as its top-level Markdown blocks (paragraphs, lists, tables, fences...), whose texts
 * joined give the text back; one block where they cannot stand alone. Text that grows `previous`
 * is lexed again only from its last block on: appended text changes no block before that one.
 */
export function markdownBlocks(text: string, previous?: MarkdownBlocks): MarkdownBlocks {
  if (previous && previous.blocks.length > 1 && text.startsWith(previous.text)) {
    const kept = previous.blocks.slice(0, -1)
    const tail = lexBlocks(text.slice(kept.join('').length))
    if (tail) return { text, blocks: [...kept, ...tail] }
  }
  return { text, blocks: (text && lexBlocks(text)) || [text] }
}

const MarkdownBlock = memo(function MarkdownBlock({
  content,
  streaming: isStreaming,
  answerLoading,
}: {
  content: string
  streaming: boolean
  answerLoading: boolean
}) {
  return (
    <XMarkdown
      className="x-markdown-light answer-markdown"
      content={content}
      config={config}
      components={answerLoading ? loadingComponents : finishedComponents}
      streaming={isStreaming ? streaming : undefined}
      escapeRawHtml
      openLinksInNewTab
      // Code spans and blocks are drawn by our own overrides.
      disableDefaultStyles={['code']}
    />
  )
})

/**
 * The answer's Markdown: raw HTML shown as text, links in a new window, streaming placeholders.
 * Drawn block by block, so that while it streams each finished block is drawn once and kept and
 * only the last one, still growing, is drawn again at every piece.
 */
export default function AnswerMarkdown({
  content,
  streaming: isStreaming,
}: {
  content: string
  streaming: boolean
}) {
  const cut = useRef<MarkdownBlocks | undefined>(undefined)
  const { blocks } = useMemo(() => {
    cut.current = markdownBlocks(content, cut.current)
    return cut.current
  }, [content])
  return (
    // Each block is a root of the kit's own, whose first and last children lose their margins.
    <div className="space-y-4">
      {blocks.map((block, index) => (
        <MarkdownBlock
          key={index}
          content={block}
          streaming={isStreaming && index === blocks.length - 1}
          answerLoading={isStreaming}
        />
      ))}
    </div>
  )
}
