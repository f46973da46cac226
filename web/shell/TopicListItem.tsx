import { Trash2, Video } from 'lucide-react'
import { memo } from 'react'
import type { Topic } from '../store/types'
import { CollapsedTooltip } from './CollapsedTooltip'
import { StatusBadge } from './StatusBadge'

export interface PendingDeletion {
  id: string
  title: string
  videoFileId?: string
}

export interface TopicListItemProps {
  topic: Topic
  isActive: boolean
  isSidebarOpen: boolean
  onSelect: (id: string) => void
  onDelete: (pending: PendingDeletion) => void
}

function TopicListItemView({
  topic,
  isActive,
  isSidebarOpen,
  onSelect,
  onDelete,
}: TopicListItemProps) {
  return (
    <CollapsedTooltip title={topic.title} collapsed={!isSidebarOpen}>
      <div
        role="button"
        tabIndex={0}
        data-topic-id={topic.id}
        aria-current={isActive ? 'true' : undefined}
        onClick={() => onSelect(topic.id)}
        onKeyDown={(event) => {
          if (event.key === 'Enter' || event.key === ' ') {
            event.preventDefault()
            onSelect(topic.id)
          }
        }}
        className={`trans-base group relative flex cursor-pointer items-center gap-3 rounded-xl border px-3 py-2.5 ${
          isActive ? 'border-white bg-white/80 shadow-sm' : 'border-transparent hover:bg-white/50'
        } ${isSidebarOpen ? '' : 'justify-center'}`}
      >
        {isActive && (
          <span className="absolute top-3 bottom-3 left-0 w-1 rounded-r-full bg-brand-500 shadow-[0_0_8px_color-mix(in_oklab,var(--color-brand-500)_60%,transparent)]" />
        )}
        <Video className={`size-5 shrink-0 ${isActive ? 'text-brand-600' : 'text-slate-400'}`} />
        <div className="list-item-content min-w-0 flex-1">
          <div
            className={`truncate text-sm font-semibold ${isActive ? 'text-brand-900' : 'text-slate-700'}`}
          >
            {topic.title}
          </div>
          <StatusBadge topic={topic} />
        </div>
        {isSidebarOpen && (
          <button
            type="button"
            aria-label="删除主题"
            onClick={(event) => {
              event.stopPropagation()
              onDelete({ id: topic.id, title: topic.title, videoFileId: topic.videoFileId })
            }}
            className="trans-opacity shrink-0 rounded-md p-1 text-slate-400 opacity-0 group-hover:opacity-100 hover:text-red-500 focus-visible:opacity-100"
          >
            <Trash2 className="size-4" />
          </button>
        )}
      </div>
    </CollapsedTooltip>
  )
}

/** One topic row; new callbacks alone never redraw it. */
export const TopicListItem = memo(
  TopicListItemView,
  (prev, next) =>
    prev.topic === next.topic &&
    prev.isActive === next.isActive &&
    prev.isSidebarOpen === next.isSidebarOpen,
)
