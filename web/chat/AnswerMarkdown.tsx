import '@ant-design/x-markdown/themes/light.css'
import { XMarkdown, type ComponentProps, type XMarkdownProps } from '@ant-design/x-markdown'
import type { ReactNode } from 'react'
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

/** The answer's Markdown: raw HTML shown as text, links in a new window, streaming placeholders. */
export default function AnswerMarkdown({
  content,
  streaming: isStreaming,
}: {
  content: string
  streaming: boolean
}) {
  return (
    <XMarkdown
      className="x-markdown-light answer-markdown"
      content={content}
      config={config}
      components={isStreaming ? loadingComponents : finishedComponents}
      streaming={isStreaming ? streaming : undefined}
      escapeRawHtml
      openLinksInNewTab
      // Code spans and blocks are drawn by our own overrides.
      disableDefaultStyles={['code']}
    />
  )
}
