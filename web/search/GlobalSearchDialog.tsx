import { useVirtualizer } from '@tanstack/react-virtual'
import {
  AlignLeft,
  ChevronRight,
  FileText,
  Film,
  LayoutTemplate,
  Search,
  X,
  type LucideIcon,
} from 'lucide-react'
import { useEffect, useMemo, useRef, useState } from 'react'
import { useAppStore } from '../store/appStore'
import { useTopicStore } from '../store/topicStore'
import {
  markOccurrences,
  searchTopics,
  type SearchResult,
  type SearchResultType,
} from './globalSearch'

export interface GlobalSearchDialogProps {
  open: boolean
  onClose: () => void
}

const looks: Record<SearchResultType, { label: string; icon: LucideIcon; tile: string }> = {
  title: { label: '主题标题', icon: Film, tile: 'bg-blue-50 text-blue-500' },
  outline: { label: '大纲', icon: AlignLeft, tile: 'bg-indigo-50 text-indigo-500' },
  notes: { label: '笔记', icon: FileText, tile: 'bg-amber-50 text-amber-500' },
  transcript: { label: '转写原文', icon: LayoutTemplate, tile: 'bg-emerald-50 text-emerald-500' },
}

/** How long the chosen topic has to open before the hit's own action. */
export const chooseActionDelayMs = 300
const focusDelayMs = 100

/** Opens the hit's topic at once and, a moment later, its place in it; then closes the search. */
export function chooseResult(result: SearchResult, onClose: () => void) {
  useTopicStore.getState().setActiveTopic(result.topicId)
  setTimeout(() => {
    const ui = useAppStore.getState()
    switch (result.type) {
      case 'transcript':
        ui.setSeekToTime(result.startTime ?? 0)
        break
      case 'notes':
        ui.setRightPanelTab('notes')
        break
      case 'outline':
        ui.setRightPanelTab('structure')
        ui.triggerOutlineFocus()
        break
      case 'title':
        break
    }
    onClose()
  }, chooseActionDelayMs)
}

function ResultRow({
  result,
  query,
  onChoose,
}: {
  result: SearchResult
  query: string
  onChoose: () => void
}) {
  const look = looks[result.type]
  const Icon = look.icon
  return (
    <button
      type="button"
      data-search-result={result.type}
      onClick={onChoose}
      className="group trans-color flex w-full items-start gap-3 rounded-xl px-3 py-2.5 text-left hover:bg-slate-50"
    >
      <span className={`flex size-9 shrink-0 items-center justify-center rounded-lg ${look.tile}`}>
        <Icon className="size-4" />
      </span>
      <span className="min-w-0 flex-1">
        <span className="flex items-center gap-2">
          <span className="shrink-0 rounded bg-slate-100 px-1.5 py-0.5 text-[10px] font-medium text-slate-500">
            {look.label}
          </span>
          <span className="truncate text-sm font-semibold text-slate-800">{result.topicTitle}</span>
        </span>
        <span className="mt-1 line-clamp-2 text-xs leading-relaxed break-all text-slate-500">
          {markOccurrences(result.contentSnippet, query).map((piece, index) =>
            piece.marked ? (
              <mark
                key={index}
                data-search-mark=""
                className="rounded-sm bg-yellow-200 font-medium text-yellow-900"
              >
                {piece.text}
              </mark>
            ) : (
              piece.text
            ),
          )}
        </span>
      </span>
      <ChevronRight className="mt-2.5 size-4 shrink-0 text-slate-300 opacity-0 group-hover:opacity-100" />
    </button>
  )
}

// A row with its label line and two lines of snippet; rows are measured once drawn.
const estimatedRowHeight = 72

function ResultList({
  results,
  query,
  onClose,
}: {
  results: SearchResult[]
  query: string
  onClose: () => void
}) {
  const scroller = useRef<HTMLDivElement>(null)
  const virtualizer = useVirtualizer({
    count: results.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => estimatedRowHeight,
    overscan: 8,
  })
  return (
    <div ref={scroller} data-search-scroller="" className="max-h-[60vh] overflow-y-auto p-2">
      <div className="relative" style={{ height: virtualizer.getTotalSize() }}>
        {virtualizer.getVirtualItems().map((item) => {
          const result = results[item.index]
          if (!result) return null
          return (
            <div
              key={item.key}
              ref={virtualizer.measureElement}
              data-index={item.index}
              className="absolute top-0 left-0 w-full"
              style={{ transform: `translateY(${item.start}px)` }}
            >
              <ResultRow
                result={result}
                query={query}
                onChoose={() => chooseResult(result, onClose)}
              />
            </div>
          )
        })}
      </div>
    </div>
  )
}

// Exists only while open: every opening starts with an empty query.
function SearchCard({ onClose }: { onClose: () => void }) {
  const topics = useTopicStore((s) => s.topics)
  const [query, setQuery] = useState('')
  const input = useRef<HTMLInputElement>(null)
  const results = useMemo(() => searchTopics(topics, query), [topics, query])

  useEffect(() => {
    const timer = setTimeout(() => input.current?.focus(), focusDelayMs)
    return () => clearTimeout(timer)
  }, [])

  let body
  if (query.trim() === '')
    body = (
      <div className="flex flex-col items-center gap-3 py-12 text-sm text-slate-400">
        <Search className="size-10 text-slate-200" />
        输入关键词进行全局检索
      </div>
    )
  else if (results.length === 0)
    body = (
      <div className="py-12 text-center text-sm text-slate-400">未找到与 "{query}" 相关的结果</div>
    )
  else body = <ResultList results={results} query={query} onClose={onClose} />

  return (
    <div
      role="dialog"
      aria-modal="true"
      aria-label="全局检索"
      data-global-search=""
      onClick={(event) => event.stopPropagation()}
      className="anim-zoom-in w-full max-w-2xl overflow-hidden rounded-2xl bg-white shadow-2xl"
    >
      <div className="flex items-center gap-3 border-b border-slate-100 px-4 py-3">
        <Search className="size-5 shrink-0 text-slate-400" />
        <input
          ref={input}
          value={query}
          onChange={(event) => setQuery(event.target.value)}
          placeholder="搜索所有主题的转写、笔记、大纲..."
          spellCheck={false}
          className="min-w-0 flex-1 border-none bg-transparent text-lg text-slate-800 outline-none placeholder:text-slate-400"
        />
        <button
          type="button"
          aria-label="关闭"
          onClick={onClose}
          className="trans-color rounded-lg p-1.5 text-slate-400 hover:bg-slate-100 hover:text-slate-700"
        >
          <X className="size-5" />
        </button>
      </div>
      {body}
      <div className="flex items-center justify-between border-t border-slate-100 bg-slate-50 px-4 py-2 text-xs text-slate-400">
        <span>支持检索：标题、大纲、笔记、视频转写原文</span>
        <span>
          按{' '}
          <kbd className="rounded border border-slate-200 bg-white px-1.5 py-0.5 font-mono text-[10px] text-slate-500">
            Esc
          </kbd>{' '}
          关闭
        </span>
      </div>
    </div>
  )
}

/**
 * Searches every topic while the user types and jumps to the chosen hit. Esc reaches it through
 * the global shortcuts; a click on the veil closes it.
 */
export function GlobalSearchDialog({ open, onClose }: GlobalSearchDialogProps) {
  if (!open) return null
  return (
    <div
      onClick={onClose}
      className="trans-opacity fixed inset-0 z-[100] flex items-start justify-center bg-slate-900/40 px-4 pt-[15vh] backdrop-blur-sm"
    >
      <SearchCard onClose={onClose} />
    </div>
  )
}
