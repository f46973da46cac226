import { topicBadge, type BadgeTone } from './statusBadge'
import type { Topic } from '../store/types'

// Whole class names, so that the utility generator finds them. The glow is an 8 px halo of the
// dot's own colour at 60 %.
const toneClasses: Record<BadgeTone, { dot: string; glow: string }> = {
  blue: {
    dot: 'bg-blue-400',
    glow: 'shadow-[0_0_8px_color-mix(in_oklab,var(--color-blue-400)_60%,transparent)]',
  },
  violet: {
    dot: 'bg-violet-400',
    glow: 'shadow-[0_0_8px_color-mix(in_oklab,var(--color-violet-400)_60%,transparent)]',
  },
  brand: {
    dot: 'bg-brand-400',
    glow: 'shadow-[0_0_8px_color-mix(in_oklab,var(--color-brand-400)_60%,transparent)]',
  },
  red: {
    dot: 'bg-red-400',
    glow: 'shadow-[0_0_8px_color-mix(in_oklab,var(--color-red-400)_60%,transparent)]',
  },
  green: {
    dot: 'bg-green-400',
    glow: 'shadow-[0_0_8px_color-mix(in_oklab,var(--color-green-400)_60%,transparent)]',
  },
  slate: { dot: 'bg-slate-300', glow: '' },
}

export function StatusBadge({ topic }: { topic: Topic }) {
  const { label, tone, pulse, glow } = topicBadge(topic)
  const classes = toneClasses[tone]
  return (
    <div className="mt-0.5 flex items-center gap-1.5" data-badge-tone={tone}>
      <span
        className={`size-1.5 shrink-0 rounded-full ${classes.dot} ${glow ? classes.glow : ''} ${
          pulse ? 'animate-pulse' : ''
        }`}
      />
      <span className="truncate text-[11px] text-slate-500">{label}</span>
    </div>
  )
}
