import { PenLine, Search } from 'lucide-react'
import { useRef, useState } from 'react'
import { useAppStore } from '../store/appStore'
import { useTopicStore } from '../store/topicStore'

export const maxTitleLength = 30

/** The text to store when the input closes, or null to store nothing. */
export function committedTitle(input: string, currentTitle: string): string | null {
  // An input left as it was opened stores nothing, not even the title trimmed.
  if (input === currentTitle) return null
  const title = input.trim()
  return title !== '' && title !== currentTitle ? title : null
}

/**
 * The input after an edit. The limit holds for what is typed: the characters the edit puts in
 * are cut so that the text stays within 30, or within the opened title's length where that was
 * longer (a file name), and the text around them stays as it was.
 */
export function limitTitleEdit(before: string, after: string, openedTitle: string): string {
  const room = Math.max(maxTitleLength, openedTitle.length)
  if (after.length <= room || after.length <= before.length) return after
  // The edit replaced what lies between the common start and the common end.
  const shorter = Math.min(before.length, after.length)
  let start = 0
  while (start < shorter && before[start] === after[start]) start++
  let end = 0
  while (end < shorter - start && before.at(-1 - end) === after.at(-1 - end)) end++
  const inserted = after.slice(start, after.length - end)
  const kept = Math.max(0, room - start - end)
  return after.slice(0, start) + inserted.slice(0, kept) + after.slice(after.length - end)
}

export function TopicTitleBar({ topicId, title }: { topicId: string | null; title: string }) {
  const [editing, setEditing] = useState(false)
  const [input, setInput] = useState('')
  const [openedTitle, setOpenedTitle] = useState('')
  // Closing the input blurs it; that blur must not commit what Escape threw away.
  const closed = useRef(true)
  const setGlobalSearchOpen = useAppStore((s) => s.setGlobalSearchOpen)

  const close = (commit: boolean) => {
    if (closed.current) return
    closed.current = true
    setEditing(false)
    const next = commit && topicId ? committedTitle(input, title) : null
    if (next !== null && topicId) useTopicStore.getState().updateTopic(topicId, { title: next })
  }

  return (
    <header className="flex h-14 shrink-0 items-center justify-between gap-4 px-2">
      <div className="flex min-w-0 items-center gap-2">
        {!topicId ? (
          <h1 className="truncate text-lg font-semibold text-slate-400">请选择一个视频主题</h1>
        ) : editing ? (
          <input
            autoFocus
            value={input}
            placeholder="请输入主题名称（最多30个字符）"
            onChange={(event) => setInput(limitTitleEdit(input, event.target.value, openedTitle))}
            onBlur={() => close(true)}
            onKeyDown={(event) => {
              if (event.key === 'Enter') close(true)
              else if (event.key === 'Escape') close(false)
            }}
            className="w-80 rounded-lg border border-brand-200 bg-white px-3 py-1.5 text-base text-slate-800 outline-none focus:border-brand-400"
          />
        ) : (
          <>
            <h1 className="truncate text-lg font-semibold text-slate-800">{title}</h1>
            <button
              type="button"
              title="修改标题"
              aria-label="修改标题"
              onClick={() => {
                closed.current = false
                setInput(title)
                setOpenedTitle(title)
                setEditing(true)
              }}
              className="trans-color shrink-0 rounded-lg p-1.5 text-slate-400 hover:bg-white/70 hover:text-brand-600"
            >
              <PenLine className="size-4" />
            </button>
          </>
        )}
      </div>
      <button
        type="button"
        title="全局检索"
        onClick={() => setGlobalSearchOpen(true)}
        className="trans-color flex shrink-0 items-center gap-2 rounded-xl border border-white/80 bg-white/60 px-3 py-1.5 text-sm text-slate-500 hover:bg-white hover:text-slate-800"
      >
        <Search className="size-4" />
        <span>全局检索</span>
        <kbd className="rounded border border-slate-200 bg-slate-50 px-1 font-mono text-[10px]">
          Ctrl
        </kbd>
        <kbd className="rounded border border-slate-200 bg-slate-50 px-1 font-mono text-[10px]">
          K
        </kbd>
      </button>
    </header>
  )
}
