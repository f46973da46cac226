// The Markdown outline, drawn with the page's Markdown kit (loaded with the first such outline).
import { type ComponentProps, XMarkdown, type XMarkdownProps } from '@ant-design/x-markdown'
import type { MouseEvent } from 'react'
import { useAppStore } from '../store/appStore'
import { seekLinkPrefix } from './outlineText'

function TimeLink({ href, children }: ComponentProps & { href?: string }) {
  if (href?.startsWith(seekLinkPrefix)) {
    const seconds = Number(href.slice(href.indexOf('=') + 1))
    return (
      <button
        type="button"
        data-seek-seconds={seconds}
        onClick={(event: MouseEvent) => {
          event.preventDefault()
          useAppStore.getState().setSeekToTime(seconds)
        }}
        className="trans-color mx-0.5 inline-flex items-center rounded-md border border-brand-200 bg-brand-50 px-1.5 py-px font-mono text-[11px] font-medium text-brand-600 hover:bg-brand-100"
      >
        {children}
      </button>
    )
  }
  // The renderer drops a target it will not follow (a script link): its text stays as text.
  if (!href) return <span>{children}</span>
  return (
    <a href={href} target="_blank" rel="noopener noreferrer" className="text-brand-600 underline">
      {children}
    </a>
  )
}

/** The element overrides of the Markdown outline. */
export const outlineMarkdownComponents: XMarkdownProps['components'] = {
  ul: ({ children }: ComponentProps) => (
    <ul className="outline-timeline-container text-[13px]">{children}</ul>
  ),
  li: ({ children }: ComponentProps) => <li className="outline-timeline-item">{children}</li>,
  p: ({ children }: ComponentProps) => <p className="mb-2 block w-full">{children}</p>,
  h1: ({ children }: ComponentProps) => (
    <h1 className="mt-1 mb-2 text-base font-bold">{children}</h1>
  ),
  h2: ({ children }: ComponentProps) => <h2 className="mt-3 mb-1 text-sm font-bold">{children}</h2>,
  h3: ({ children }: ComponentProps) => (
    <h3 className="mt-3 mb-1 text-[13px] font-bold">{children}</h3>
  ),
  a: TimeLink,
}

/**
 * `markdown` with its times already turned into seek links; raw HTML shows as text. Single line
 * breaks stay breaks: the renderer's markup between blocks would show as blank lines under a
 * preserving white-space.
 */
export default function OutlineMarkdown({ markdown }: { markdown: string }) {
  return (
    <XMarkdown
      className="outline-markdown"
      content={markdown}
      components={outlineMarkdownComponents}
      config={{ breaks: true }}
      escapeRawHtml
      disableDefaultStyles
    />
  )
}
