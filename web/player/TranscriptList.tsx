import { useVirtualizer } from '@tanstack/react-virtual'
import { memo, useCallback, useEffect, useMemo, useRef } from 'react'
import { formatClock } from '../common/clock'
import type { TranscriptSegment } from '../store/types'
import { activeSegmentIndex } from './transcriptStatus'

/** How long a wheel or touch scroll keeps the list from following playback. */
export const followSuspendMs = 3000

interface RowProps {
  segment: TranscriptSegment
  active: boolean
  onSeek: (seconds: number) => void
}

const TranscriptRow = memo(function TranscriptRow({ segment, active, onSeek }: RowProps) {
  return (
    <div
      data-segment-id={segment.id}
      data-active={active ? '' : undefined}
      className={`trans-base flex gap-3 rounded-xl px-3 py-2 ${active ? 'bg-white shadow-island' : 'hover:bg-white/50'}`}
    >
      <button
        type="button"
        onClick={() => onSeek(segment.startTime)}
        className={`trans-color shrink-0 font-mono text-xs leading-6 ${active ? 'font-semibold text-brand-600' : 'text-slate-400 hover:text-brand-500'}`}
      >
        [{formatClock(segment.startTime)}]
      </button>
      <p
        className={`text-sm leading-6 break-words ${active ? 'text-slate-900' : 'text-slate-600'}`}
      >
        {segment.text}
      </p>
    </div>
  )
})

export interface TranscriptListProps {
  segments: readonly TranscriptSegment[]
  /** The play position in seconds: chooses the active row. */
  currentTime: number
  onSeek: (seconds: number) => void
}

/** The whole transcript, virtualised, following playback unless the user scrolls it by hand. */
export function TranscriptList({ segments, currentTime, onSeek }: TranscriptListProps) {
  const scroller = useRef<HTMLDivElement>(null)
  const suspended = useRef(false)
  const resumeTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined)
  const virtualizer = useVirtualizer({
    count: segments.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => 40,
    overscan: 6,
    // Room for the floating tab bar above the first row.
    paddingStart: 48,
    paddingEnd: 16,
    getItemKey: (index) => segments[index]?.id ?? index,
  })
  const active = useMemo(() => activeSegmentIndex(segments, currentTime), [segments, currentTime])

  useEffect(() => {
    if (active >= 0 && !suspended.current) virtualizer.scrollToIndex(active, { align: 'center' })
  }, [active, virtualizer])

  // Only wheel and touch count as reading elsewhere; scroll bar and keys do not.
  const suspend = useCallback(() => {
    suspended.current = true
    clearTimeout(resumeTimer.current)
    resumeTimer.current = setTimeout(() => {
      suspended.current = false
    }, followSuspendMs)
  }, [])
  useEffect(() => () => clearTimeout(resumeTimer.current), [])

  return (
    <div
      ref={scroller}
      data-transcript-list=""
      onWheel={suspend}
      onTouchMove={suspend}
      className="custom-scrollbar h-full overflow-y-auto px-4"
    >
      <div className="relative w-full" style={{ height: virtualizer.getTotalSize() }}>
        {virtualizer.getVirtualItems().map((item) => {
          const segment = segments[item.index]
          if (!segment) return null
          return (
            <div
              key={item.key}
              data-index={item.index}
              ref={virtualizer.measureElement}
              className="absolute top-0 left-0 w-full pb-1"
              style={{ transform: `translateY(${item.start}px)` }}
            >
              <TranscriptRow segment={segment} active={item.index === active} onSeek={onSeek} />
            </div>
          )
        })}
      </div>
    </div>
  )
}
