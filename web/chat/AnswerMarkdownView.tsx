import { BrainCircuit, ChevronDown } from 'lucide-react'
import { AnimatePresence, motion } from 'motion/react'
import { lazy, memo, Suspense, useMemo, useState } from 'react'
import { splitThinking, stripThinkTags } from './thinkText'

// The Markdown kit is large: it loads with the first answer that has a body.
const AnswerMarkdown = lazy(() => import('./AnswerMarkdown'))

/** "loading" while the answer streams. */
export type AnswerStatus = 'loading' | 'success' | 'error'

export interface AnswerMarkdownViewProps {
  /** The answer as received, possibly with think tags. */
  content: string
  /** Reasoning delivered apart; when given (even empty) the content is not split by headings. */
  thinking?: string
  status?: AnswerStatus
}

const spring = { type: 'spring', stiffness: 300, damping: 30 } as const

interface PanelState {
  open: boolean
  openedByItself: boolean
}

const closedPanel: PanelState = { open: false, openedByItself: false }

/** The panel's automatic opening and closing for the current inputs; a click changes only `open`. */
export function nextPanelState(
  state: PanelState,
  thinking: string,
  answer: string,
  status: AnswerStatus | undefined,
): PanelState {
  if (thinking === '') return closedPanel
  if (!state.openedByItself && status === 'loading' && answer === '') {
    return { open: true, openedByItself: true }
  }
  if (
    state.openedByItself &&
    ((status === 'loading' && answer !== '') || status === 'success' || status === 'error')
  ) {
    return { open: false, openedByItself: false }
  }
  return state
}

/** One model answer: its reasoning in a collapsible "深度思考" panel, then the answer as Markdown. */
export const AnswerMarkdownView = memo(function AnswerMarkdownView({
  content,
  thinking: givenThinking,
  status,
}: AnswerMarkdownViewProps) {
  const { thinking, answer } = useMemo(
    () =>
      givenThinking === undefined
        ? splitThinking(content)
        : { thinking: givenThinking.trim(), answer: stripThinkTags(content) },
    [content, givenThinking],
  )
  const a = answer.trim()

  const [panel, setPanel] = useState(() => nextPanelState(closedPanel, thinking, a, status))
  const [seen, setSeen] = useState({ thinking, a, status })
  // Re-evaluated while rendering, so the panel never shows one frame in its old state.
  if (seen.thinking !== thinking || seen.a !== a || seen.status !== status) {
    setSeen({ thinking, a, status })
    setPanel(nextPanelState(panel, thinking, a, status))
  }

  const showBody = a !== '' || (status === 'loading' && thinking === '')

  return (
    <div className="flex flex-col gap-2" data-answer-status={status ?? ''}>
      {thinking !== '' && (
        <div className="overflow-hidden rounded-xl border border-slate-200 bg-slate-50/80">
          <button
            type="button"
            className="flex w-full items-center gap-2 px-3 py-2 text-left text-xs font-medium text-slate-600 hover:bg-slate-100"
            aria-expanded={panel.open}
            onClick={() => setPanel((current) => ({ ...current, open: !current.open }))}
          >
            <BrainCircuit size={14} className="shrink-0 text-indigo-500" />
            <span className="flex-1">深度思考</span>
            <motion.span
              className="flex"
              animate={{ rotate: panel.open ? 180 : 0 }}
              transition={spring}
            >
              <ChevronDown size={14} />
            </motion.span>
          </button>
          <AnimatePresence initial={false}>
            {panel.open && (
              <motion.div
                key="thinking"
                initial={{ height: 0, opacity: 0 }}
                animate={{ height: 'auto', opacity: 1 }}
                exit={{ height: 0, opacity: 0 }}
                transition={spring}
              >
                <div
                  data-thinking=""
                  className="border-t border-slate-200 px-3 py-2 text-xs leading-relaxed whitespace-pre-wrap text-slate-500"
                >
                  {thinking}
                </div>
              </motion.div>
            )}
          </AnimatePresence>
        </div>
      )}
      {showBody && (
        <Suspense fallback={<div className="text-sm text-slate-400">内容加载中...</div>}>
          <AnswerMarkdown content={a} streaming={status === 'loading'} />
        </Suspense>
      )}
    </div>
  )
})
