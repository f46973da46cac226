import { ChevronDown } from 'lucide-react'
import { useCallback, useRef, useState } from 'react'
import { thinkingLevels, type ThinkingLevel } from './chatSend'
import { useOutsidePress } from './useOutsidePress'

/** How much the model may reason: a button with the current level and a menu above it. */
export function ThinkingLevelMenu({
  level,
  disabled,
  onChoose,
}: {
  level: ThinkingLevel
  disabled: boolean
  onChoose: (level: ThinkingLevel) => void
}) {
  const [open, setOpen] = useState(false)
  const button = useRef<HTMLButtonElement>(null)
  const menu = useRef<HTMLDivElement>(null)
  const [inside] = useState(() => [button, menu])
  const close = useCallback(() => setOpen(false), [])
  useOutsidePress(open, inside, close)
  const current = thinkingLevels.find((entry) => entry.level === level) ?? thinkingLevels[0]!

  return (
    <div className="relative">
      <button
        ref={button}
        type="button"
        disabled={disabled}
        data-thinking-level={level}
        onClick={() => setOpen((shown) => !shown)}
        className={`flex items-center gap-1 rounded-full px-2.5 py-1 text-xs disabled:cursor-not-allowed disabled:opacity-50 ${
          level === 'minimal'
            ? 'bg-slate-100 text-slate-500'
            : 'bg-indigo-50 font-medium text-indigo-600'
        }`}
      >
        {current.label}
        <ChevronDown size={12} />
      </button>
      {open && (
        <div
          ref={menu}
          role="menu"
          className="absolute bottom-full left-0 z-20 mb-1 w-32 rounded-xl border border-slate-200 bg-white p-1 shadow-lg"
        >
          {thinkingLevels.map((entry) => (
            <button
              key={entry.level}
              type="button"
              role="menuitem"
              aria-current={entry.level === level}
              onClick={() => {
                onChoose(entry.level)
                setOpen(false)
              }}
              className={`block w-full rounded-lg px-3 py-1.5 text-left text-xs ${
                entry.level === level
                  ? 'bg-indigo-50 font-medium text-indigo-600'
                  : 'text-slate-600 hover:bg-slate-50'
              }`}
            >
              {entry.label}
            </button>
          ))}
        </div>
      )}
    </div>
  )
}
