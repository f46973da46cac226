import { useVirtualizer, type Virtualizer } from '@tanstack/react-virtual'
import { useRef } from 'react'
import { useAppStore } from '../store/appStore'
import { useTopicStore } from '../store/topicStore'
import { TopicListItem, type PendingDeletion } from './TopicListItem'

const rowGap = 6
// A row with its title and badge line; rows are measured once drawn.
const estimatedRowHeight = 58

// Sizes are taken from resize observers, which report after the browser's own layout: reading
// them while the list renders would force a layout of the whole window in the middle of the first
// paint. Until the first report the list fills the window's height and rows have their estimate.
const initialRect = () => ({ width: 0, height: globalThis.innerHeight || 800 })

function observeScrollerRect(
  instance: Virtualizer<HTMLDivElement, Element>,
  report: (rect: { width: number; height: number }) => void,
) {
  const element = instance.scrollElement
  if (!element || typeof ResizeObserver === 'undefined') return
  const observer = new ResizeObserver(([entry]) => {
    const box = entry?.contentBoxSize[0]
    if (box) report({ width: Math.round(box.inlineSize), height: Math.round(box.blockSize) })
  })
  observer.observe(element)
  return () => observer.disconnect()
}

function measureRow(
  element: Element,
  entry: ResizeObserverEntry | undefined,
  instance: Virtualizer<HTMLDivElement, Element>,
) {
  const box = entry?.borderBoxSize[0]
  if (box) return Math.round(box.blockSize)
  const key = instance.options.getItemKey(instance.indexFromElement(element))
  return instance.itemSizeCache.get(key) ?? estimatedRowHeight
}

/**
 * The scrolling list of topics under its heading. Only the rows in view (and a few around them)
 * are drawn, so a library of thousands opens and selects as fast as a semester's.
 */
export function TopicList({ onDelete }: { onDelete: (pending: PendingDeletion) => void }) {
  const topics = useTopicStore((s) => s.topics)
  const activeTopicId = useTopicStore((s) => s.activeTopicId)
  const setActiveTopic = useTopicStore((s) => s.setActiveTopic)
  const isSidebarOpen = useAppStore((s) => s.isSidebarOpen)
  const scroller = useRef<HTMLDivElement>(null)

  const virtualizer = useVirtualizer({
    count: topics.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => estimatedRowHeight,
    getItemKey: (index) => topics[index]?.id ?? index,
    gap: rowGap,
    // The rows start below the heading (about 23 px), which the overscan more than covers.
    overscan: 6,
    initialRect: initialRect(),
    observeElementRect: observeScrollerRect,
    measureElement: measureRow,
  })

  return (
    <div ref={scroller} className="relative mt-6 min-h-0 flex-1 overflow-y-auto">
      <h2 className="hide-on-collapse mb-2 px-3 text-[10px] font-bold tracking-wider whitespace-nowrap text-slate-400 uppercase">
        近期学习
      </h2>
      <div className="relative" style={{ height: virtualizer.getTotalSize() }}>
        {virtualizer.getVirtualItems().map((item) => {
          const topic = topics[item.index]
          if (!topic) return null
          return (
            <div
              key={item.key}
              ref={virtualizer.measureElement}
              data-index={item.index}
              className="absolute top-0 left-0 w-full"
              style={{ transform: `translateY(${item.start}px)` }}
            >
              <TopicListItem
                topic={topic}
                isActive={topic.id === activeTopicId}
                isSidebarOpen={isSidebarOpen}
                onSelect={setActiveTopic}
                onDelete={onDelete}
              />
            </div>
          )
        })}
      </div>
    </div>
  )
}
