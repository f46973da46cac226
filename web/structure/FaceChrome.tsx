// The pieces every face of the cube shares: its header row, the spinner and the progress bar.
import { Loader2 } from 'lucide-react'
import type { ReactNode } from 'react'

export function Spinner({ className = 'size-4' }: { className?: string }) {
  return <Loader2 aria-hidden className={`${className} animate-spin`} />
}

/** A header with its buttons on the right, above a body that takes the rest of the face. */
export function Face({
  name,
  buttons,
  children,
}: {
  name: string
  buttons: ReactNode
  children: ReactNode
}) {
  return (
    <div className={`cube__face cube__face--${name} flex flex-col`} data-face={name}>
      <div className="flex shrink-0 items-center justify-end gap-2 border-b border-slate-100 px-4 py-2">
        {buttons}
      </div>
      <div className="relative min-h-0 flex-1">{children}</div>
    </div>
  )
}

export const headerButton =
  'trans-color flex items-center gap-1.5 rounded-lg border border-slate-200 bg-white px-3 py-1 text-xs font-medium text-slate-600 hover:border-brand-200 hover:text-brand-600 disabled:cursor-not-allowed disabled:opacity-50 disabled:hover:border-slate-200 disabled:hover:text-slate-600'

export function ProgressBar({ percent }: { percent: number }) {
  return (
    <div className="h-1.5 w-48 overflow-hidden rounded-full bg-slate-100">
      <div
        data-progress-bar=""
        className="trans-layout h-full rounded-full bg-brand-500"
        style={{ width: `${percent}%` }}
      />
    </div>
  )
}

/** A veil over the face's body while its run works. */
export function RunOverlay({ children }: { children: ReactNode }) {
  return (
    <div
      data-run-overlay=""
      className="absolute inset-0 z-10 flex flex-col items-center justify-center gap-3 bg-white/85 px-6 text-center backdrop-blur-sm"
    >
      {children}
    </div>
  )
}

/** The card a face shows before its first result. */
export function EmptyCard({
  heading,
  lines,
  error,
}: {
  heading: string
  lines: [string, string]
  error?: string | null
}) {
  return (
    <div className="flex h-full items-center justify-center p-6">
      <div className="flex w-full max-w-xs flex-col items-center gap-1 rounded-2xl border border-dashed border-slate-200 bg-slate-50/60 px-6 py-8 text-center">
        <h4 className="mb-1 text-sm font-semibold text-slate-700">{heading}</h4>
        <p className="text-xs text-slate-500">{lines[0]}</p>
        <p className="text-xs text-slate-500">{lines[1]}</p>
        {error && <p className="mt-2 text-xs text-red-500">{error}</p>}
      </div>
    </div>
  )
}
