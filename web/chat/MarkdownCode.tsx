import type { ComponentProps } from '@ant-design/x-markdown'
import { Children, isValidElement, lazy, Suspense, type ReactNode } from 'react'
import { MermaidChart } from './MermaidChart'

const CodeHighlighter = lazy(() => import('./CodeHighlighter'))

function textOf(node: ReactNode): string {
  return Children.toArray(node)
    .map((child) => {
      if (typeof child === 'string' || typeof child === 'number') return String(child)
      if (isValidElement<{ children?: ReactNode }>(child)) return textOf(child.props.children)
      return ''
    })
    .join('')
}

function copyText(text: string) {
  // A refused or missing clipboard is not worth telling the user about.
  navigator.clipboard?.writeText(text).catch(() => undefined)
}

function CodeBlock({ code, lang }: { code: string; lang: string }) {
  return (
    // The Markdown theme styles every code element but those under a "-highlightCode-code" class.
    <div
      className="my-2 min-h-[100px] overflow-hidden rounded-lg text-[13px] answer-highlightCode-code"
      style={{ backgroundColor: '#0d1117' }}
      data-code-lang={lang}
    >
      <div className="flex items-center justify-between border-b border-white/10 px-3 py-1.5 text-xs text-slate-400">
        <span>{lang}</span>
        <button
          type="button"
          className="rounded px-1.5 py-0.5 hover:bg-white/10 hover:text-slate-200"
          onClick={() => copyText(code)}
        >
          复制
        </button>
      </div>
      <Suspense
        fallback={<div className="px-3 py-2 text-xs text-slate-500">代码高亮加载中...</div>}
      >
        <CodeHighlighter code={code} lang={lang} />
      </Suspense>
    </div>
  )
}

/**
 * A code element of the answer: inline code, a Mermaid diagram (drawn only once the answer has
 * finished, so a half-written diagram is never parsed), or a highlighted block.
 */
export function MarkdownCode({
  className,
  children,
  answerLoading,
}: ComponentProps & { answerLoading: boolean }) {
  const code = textOf(children)
  const lang = (className ?? '').replace('language-', '').trim()
  if (lang === '' && !code.includes('\n')) {
    return (
      <code className="rounded bg-slate-100 px-1 py-0.5 text-[0.9em] text-slate-700">{code}</code>
    )
  }
  if (lang.toLowerCase() === 'mermaid') {
    return answerLoading ? (
      <div className="my-2 flex h-24 animate-pulse items-center justify-center rounded-lg bg-slate-100 text-xs text-slate-400">
        Mermaid 图表生成中...
      </div>
    ) : (
      <MermaidChart chart={code} />
    )
  }
  return <CodeBlock code={code} lang={lang || 'text'} />
}
