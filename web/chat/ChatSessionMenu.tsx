import { History } from 'lucide-react'
import { useCallback, useRef, useState } from 'react'
import { formatSessionTitle } from '../store/qaSessions'
import type { QASession } from '../store/types'
import { useOutsidePress } from './useOutsidePress'

/** The "历史对话" button and the menu of a topic's sessions under it. */
export function ChatSessionMenu({
  sessions,
  activeId,
  disabled,
  entriesDisabled,
  onChoose,
}: {
  sessions: readonly QASession[]
  activeId: string | undefined
  disabled: boolean
  entriesDisabled: boolean
  onChoose: (sessionId: string) => void
}) {
  const [open, setOpen] = useState(false)
  const button = useRef<HTMLButtonElement>(null)
  const menu = useRef<HTMLDivElement>(null)
  const [inside] = useState(() => [button, menu])
  const close = useCallback(() => setOpen(false), [])
  useOutsidePress(open, inside, close)

  return (
    <div className="relative">
      <button
        ref={button}
        type="button"
        data-chat-action="history"
        disabled={disabled}
        onClick={() => setOpen((current) => !current)}
        className="flex items-center gap-1 rounded-lg px-2 py-1 text-xs text-slate-600 hover:bg-slate-100 disabled:cursor-not-allowed disabled:opacity-50"
      >
        <History size={14} />
        历史对话
      </button>
      {open && (
        <div
          ref={menu}
          role="menu"
          className="absolute top-full right-0 z-20 mt-1 max-h-56 w-64 overflow-y-auto rounded-xl border border-slate-200 bg-white p-1 shadow-lg"
        >
          {sessions.length === 0 ? (
            <div className="px-3 py-2 text-xs text-slate-400">暂无历史对话</div>
          ) : (
            sessions.map((session) => (
              <button
                key={session.id}
                type="button"
                role="menuitem"
                disabled={entriesDisabled}
                aria-current={session.id === activeId}
                onClick={() => {
                  onChoose(session.id)
                  setOpen(false)
                }}
                className={`block w-full rounded-lg px-3 py-2 text-left text-xs disabled:cursor-not-allowed disabled:opacity-50 ${
                  session.id === activeId
                    ? 'bg-indigo-50 font-medium text-indigo-600'
                    : 'text-slate-600 hover:bg-slate-50'
                }`}
              >
                {formatSessionTitle(session.createdAt)}
              </button>
            ))
          )}
        </div>
      )}
    </div>
  )
}
