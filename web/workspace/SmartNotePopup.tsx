import { Check, ImagePlus, RefreshCw, Sparkles, X } from 'lucide-react'
import { marked } from 'marked'
import { type PointerEvent, useCallback, useEffect, useRef, useState } from 'react'
import { createPortal } from 'react-dom'
import { AnswerMarkdownView } from '../chat/AnswerMarkdownView'
import { formatClock } from '../common/clock'
import { buildSmartNoteUserPrompt, smartNoteSystemPrompt } from '../course/smartNotePrompt'
import { streamLlmChat } from '../chat/chatRequest'
import {
  type PopupPosition,
  type SmartNoteContext,
  smartNotePopupHeight,
  smartNotePopupWidth,
} from '../notes/smartNoteContext'
import { useTopicStore } from '../store/topicStore'

export interface SmartNotePopupProps {
  isOpen: boolean
  onClose: () => void
  onAcceptNote: (html: string) => void
  onAcceptRich: (html: string) => void
  position: PopupPosition | null
  context: SmartNoteContext | null
}

type Status = 'generating' | 'done' | 'error'

/** The model's Markdown as HTML: GitHub-flavoured, single line breaks stay inside paragraphs. */
export const smartNoteToHtml = (markdown: string) => marked.parse(markdown, { async: false })

interface Drag {
  pointerX: number
  pointerY: number
  startX: number
  startY: number
}

/** Floating window that streams a note for the current moment and lets it be inserted. */
export function SmartNotePopup({
  isOpen,
  onClose,
  onAcceptNote,
  onAcceptRich,
  position,
  context,
}: SmartNotePopupProps) {
  const [note, setNote] = useState('')
  const [status, setStatus] = useState<Status>('done')
  const [error, setError] = useState('')
  const [offset, setOffset] = useState({ x: 0, y: 0 })
  const [drag, setDrag] = useState<Drag | null>(null)
  // Only the request started last may change the popup.
  const requestSeq = useRef(0)
  const abort = useRef<AbortController | null>(null)

  const stop = useCallback(() => {
    requestSeq.current += 1
    abort.current?.abort()
    abort.current = null
  }, [])

  const generate = useCallback(
    (current: SmartNoteContext) => {
      const topic = useTopicStore.getState().topics.find((t) => t.id === current.topicId)
      if (!topic) return
      stop()
      const id = requestSeq.current
      const controller = new AbortController()
      abort.current = controller
      const latest = () => requestSeq.current === id
      setStatus('generating')
      setNote('')
      setError('')
      streamLlmChat(
        topic,
        '',
        [],
        {
          signal: controller.signal,
          onDelta: (text) => {
            if (latest()) setNote((previous) => previous + text)
          },
          onDone: (fullText) => {
            if (!latest()) return
            setNote(fullText)
            setStatus('done')
          },
          onError: (message) => {
            if (!latest()) return
            setError(message)
            setStatus('error')
          },
        },
        {
          thinkingType: 'disabled',
          systemPromptOverride: smartNoteSystemPrompt,
          userPromptOverride: buildSmartNoteUserPrompt(current),
          ...(current.screenshotSrc ? { attachment: current.screenshotSrc } : {}),
        },
        // The callbacks already told the outcome.
      ).catch(() => undefined)
    },
    [stop],
  )

  // Opening, or a new context while open, starts over; closing, a new context and leaving the
  // page abort the request in flight.
  useEffect(() => {
    if (!isOpen || !context) return
    setOffset({ x: 0, y: 0 })
    generate(context)
    return stop
  }, [isOpen, context, generate, stop])

  if (!isOpen || !context || !position) return null

  const generating = status === 'generating'
  const canAccept = !generating && note.length > 0
  const accept = (insert: (html: string) => void) => {
    insert(smartNoteToHtml(note))
    onClose()
  }

  const bound = (value: number, low: number, high: number) => Math.min(high, Math.max(low, value))
  const onHeaderDown = (event: PointerEvent<HTMLDivElement>) => {
    if (event.button !== 0 || (event.target as Element).closest('button')) return
    event.currentTarget.setPointerCapture(event.pointerId)
    setDrag({
      pointerX: event.clientX,
      pointerY: event.clientY,
      startX: offset.x,
      startY: offset.y,
    })
  }
  const onHeaderMove = (event: PointerEvent<HTMLDivElement>) => {
    if (!drag) return
    // Stays inside the window: from where it opened, up to the window's edges.
    setOffset({
      x: bound(
        drag.startX + event.clientX - drag.pointerX,
        -position.left,
        window.innerWidth - position.left - smartNotePopupWidth,
      ),
      y: bound(
        drag.startY + event.clientY - drag.pointerY,
        -position.top,
        window.innerHeight - position.top - smartNotePopupHeight,
      ),
    })
  }
  const endDrag = () => setDrag(null)

  const content = generating && !note ? '正在分析并提取重点...' : note
  const answerStatus = generating ? 'loading' : status === 'error' ? 'error' : 'success'

  return createPortal(
    <div
      data-smart-note-popup=""
      className={`fixed z-[9999] ${drag ? 'cursor-grabbing' : ''}`}
      style={{
        top: position.top,
        left: position.left,
        width: smartNotePopupWidth,
        height: smartNotePopupHeight,
        transform: `translate(${offset.x}px, ${offset.y}px)`,
      }}
    >
      <div
        className="animated-border-box h-full rounded-2xl shadow-2xl"
        style={{ animation: 'zoomIn 0.2s ease-out' }}
      >
        <div className="animated-border-content flex h-full flex-col overflow-hidden rounded-2xl bg-white">
          <div
            data-smart-note-header=""
            onPointerDown={onHeaderDown}
            onPointerMove={onHeaderMove}
            onPointerUp={endDrag}
            onPointerCancel={endDrag}
            className={`flex shrink-0 items-center gap-2 border-b border-slate-100 px-4 py-3 select-none ${
              drag ? 'cursor-grabbing' : 'cursor-grab'
            }`}
          >
            <Sparkles className="size-4 text-brand-500" />
            <span className="text-sm font-semibold text-slate-800">智能生成笔记</span>
            <span className="rounded-md bg-brand-50 px-1.5 py-0.5 font-mono text-[11px] text-brand-600">
              {formatClock(context.currentTime)}
            </span>
            <button
              type="button"
              title="关闭"
              aria-label="关闭"
              onClick={onClose}
              className="ml-auto rounded-md p-1 text-slate-400 hover:bg-slate-100 hover:text-slate-600"
            >
              <X className="size-4" />
            </button>
          </div>
          <div className="min-h-0 flex-1 overflow-y-auto p-4">
            {context.screenshotSrc && (
              <img
                src={context.screenshotSrc}
                alt="视频截图"
                className="mb-3 w-full rounded-lg border border-slate-100"
              />
            )}
            <div className="rounded-xl border border-slate-100 bg-slate-50/60 p-3 text-sm">
              <AnswerMarkdownView content={content} status={answerStatus} />
              {status === 'error' && (
                <div className="mt-2 text-xs text-red-500">{`生成失败: ${error}`}</div>
              )}
            </div>
          </div>
          <div className="flex shrink-0 items-center justify-end gap-2 border-t border-slate-100 px-4 py-3">
            {!generating && (
              <button
                type="button"
                onClick={() => generate(context)}
                className="flex items-center gap-1 rounded-lg px-2.5 py-1.5 text-xs text-slate-600 hover:bg-slate-100"
              >
                <RefreshCw className="size-3.5" />
                重新生成
              </button>
            )}
            <button
              type="button"
              disabled={!canAccept}
              onClick={() => accept(onAcceptNote)}
              className="flex items-center gap-1 rounded-lg border border-brand-200 px-2.5 py-1.5 text-xs font-semibold text-brand-600 hover:bg-brand-50 disabled:cursor-not-allowed disabled:opacity-40"
            >
              <Check className="size-3.5" />
              采纳笔记
            </button>
            <button
              type="button"
              disabled={!canAccept}
              onClick={() => accept(onAcceptRich)}
              className="flex items-center gap-1 rounded-lg bg-brand-500 px-2.5 py-1.5 text-xs font-semibold text-white hover:bg-brand-600 disabled:cursor-not-allowed disabled:opacity-40"
            >
              <ImagePlus className="size-3.5" />
              采纳图文
            </button>
          </div>
        </div>
      </div>
    </div>,
    document.body,
  )
}
