import { useVirtualizer } from '@tanstack/react-virtual'
import {
  memo,
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useSyncExternalStore,
} from 'react'
import { formatClock } from '../common/clock'
import type { TranscriptSegment } from '../store/types'
import { createActiveRow, type ActiveRow, type PlayPosition } from './playPosition'
import { activeSegmentFinder } from './transcriptStatus'

/** How long a wheel or touch scroll keeps the list from following playback. */
export const followSuspendMs = 3000

interface RowProps {
  segment: TranscriptSegment
  index: number
  activeRow: ActiveRow
  onSeek: (seconds: number) => void
}

// A row follows only its own state: a new active row renders the two rows that changed.
const TranscriptRow = memo(function TranscriptRow({ segment, index, activeRow, onSeek }: RowProps) {
  const subscribe = useCallback(
    (listener: () => void) => activeRow.subscribeRow(index, listener),
    [activeRow, index],
  )
  const active = useSyncExternalStore(subscribe, () => activeRow.get() === index)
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
  /** The play position: chooses the active row. */
  position: PlayPosition
  onSeek: (seconds: number) => void
}

/**
 * The whole transcript, virtualised, following playback unless the user scrolls it by hand. A
 * position report renders nothing here unless the active row changes, and then only the rows
 * that changed state (and the list, when it scrolls to the new row).
 */
export function TranscriptList({ segments, position, onSeek }: TranscriptListProps) {
  const scroller = useRef<HTMLDivElement>(null)
  const suspended = useRef(false)
  const resumeTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined)
  const [activeRow] = useMemo(() => [createActiveRow()], [])
  const find = useMemo(() => activeSegmentFinder(segments), [segments])
  // A new function here would make the virtualizer measure every row again on each render.
  const itemKey = useCallback((index: number) => segments[index]?.id ?? index, [segments])
  const virtualizer = useVirtualizer({
    count: segments.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => 40,
    overscan: 6,
    paddingStart: 8,
    paddingEnd: 16,
    getItemKey: itemKey,
  })

  // Before paint, so the first frame already shows the highlight where the position is.
  useLayoutEffect(() => {
    let mounted = true
    const follow = () => {
      const index = find(position.get())
      if (!activeRow.set(index) || index < 0 || suspended.current) return
      // After React has drawn the two rows (in the microtask their change queued just now), so
      // that the scroll's layout is the only one this report causes.
      queueMicrotask(() => {
        if (mounted && activeRow.get() === index) {
          virtualizer.scrollToIndex(index, { align: 'center' })
        }
      })
    }
    follow()
    const unsubscribe = position.subscribe(follow)
    return () => {
      mounted = false
      unsubscribe()
    }
  }, [activeRow, find, position, virtualizer])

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
      // Its size comes from the pane: what the rows and the scroll change stays inside it.
      className="custom-scrollbar h-full overflow-y-auto px-4 [contain:strict]"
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
              <TranscriptRow
                segment={segment}
                index={item.index}
                activeRow={activeRow}
                onSeek={onSeek}
              />
            </div>
          )
        })}
      </div>
    </div>
  )
}
