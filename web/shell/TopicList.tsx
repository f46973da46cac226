import { useVirtualizer } from '@tanstack/react-virtual'
import { useLayoutEffect, useRef, useState } from 'react'
import { useAppStore } from '../store/appStore'
import { useTopicStore } from '../store/topicStore'
import { TopicListItem, type PendingDeletion } from './TopicListItem'

const rowGap = 6
// A row with its title and badge line; rows are measured once drawn.
const estimatedRowHeight = 58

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
  const list = useRef<HTMLDivElement>(null)
  // Where the rows begin inside the scrolling box: below the heading, which collapsing hides.
  const [listTop, setListTop] = useState(0)
  useLayoutEffect(() => setListTop(list.current?.offsetTop ?? 0), [isSidebarOpen])

  const virtualizer = useVirtualizer({
    count: topics.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => estimatedRowHeight,
    getItemKey: (index) => topics[index]?.id ?? index,
    gap: rowGap,
    overscan: 6,
    scrollMargin: listTop,
  })

  return (
    <div ref={scroller} className="relative mt-6 min-h-0 flex-1 overflow-y-auto">
      <h2 className="hide-on-collapse mb-2 px-3 text-[10px] font-bold tracking-wider whitespace-nowrap text-slate-400 uppercase">
        近期学习
      </h2>
      <div ref={list} className="relative" style={{ height: virtualizer.getTotalSize() }}>
        {virtualizer.getVirtualItems().map((item) => {
          const topic = topics[item.index]
          if (!topic) return null
          return (
            <div
              key={item.key}
              ref={virtualizer.measureElement}
              data-index={item.index}
              className="absolute top-0 left-0 w-full"
              style={{ transform: `translateY(${item.start - listTop}px)` }}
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
