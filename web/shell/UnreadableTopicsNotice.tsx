import { TriangleAlert } from 'lucide-react'
import { type UnreadableTopic, useStorageHealth } from '../store/storageHealth'
import { CollapsedTooltip } from './CollapsedTooltip'

export const damagedTopicText = '已损坏，原数据已保留，未做任何改动'
export const unreadableForNowText = '暂时无法读取，正在重试'
export const untitledTopicText = '未知标题的主题'
export const libraryUnreadableText = '本地存储暂时无法读取，正在重试…'

function Row({ topic }: { topic: UnreadableTopic }) {
  return (
    <li className="flex flex-col gap-0.5" data-unreadable-topic={topic.name} title={topic.message}>
      <span className="truncate font-medium text-slate-700">
        {topic.title !== null && topic.title.trim() !== '' ? topic.title : untitledTopicText}
      </span>
      <span className={topic.damaged ? 'text-red-600' : 'text-amber-600'}>
        {topic.damaged ? damagedTopicText : unreadableForNowText}
      </span>
    </li>
  )
}

/**
 * Under the topic list: the stored topics that could not be read, each with what became of it;
 * in a collapsed sidebar a mark whose tooltip says how many.
 */
export function UnreadableTopicsNotice({ collapsed }: { collapsed: boolean }) {
  const topics = useStorageHealth((s) => s.unreadableTopics)
  const loadFailure = useStorageHealth((s) => s.loadFailure)
  if (loadFailure !== null)
    return (
      <p
        data-library-load-failure=""
        role="status"
        title={loadFailure}
        className="mt-2 shrink-0 rounded-xl border border-amber-200 bg-amber-50/80 p-3 text-xs text-amber-700"
      >
        {collapsed ? <TriangleAlert className="size-[18px]" /> : libraryUnreadableText}
      </p>
    )
  if (topics.length === 0) return null
  const heading = `${topics.length} 个主题无法读取`
  if (collapsed)
    return (
      <CollapsedTooltip title={heading} collapsed>
        <div
          data-unreadable-topics=""
          aria-label={heading}
          role="img"
          className="mt-2 flex shrink-0 justify-center py-2 text-amber-600"
        >
          <TriangleAlert className="size-[18px]" />
        </div>
      </CollapsedTooltip>
    )
  return (
    <section
      data-unreadable-topics=""
      aria-label="无法读取的主题"
      className="mt-2 shrink-0 rounded-xl border border-amber-200 bg-amber-50/80 p-3 text-xs"
    >
      <h3 className="mb-2 flex items-center gap-1.5 font-semibold text-amber-700">
        <TriangleAlert className="size-3.5 shrink-0" />
        {heading}
      </h3>
      <ul className="flex max-h-40 flex-col gap-2 overflow-y-auto">
        {topics.map((topic) => (
          <Row key={topic.name} topic={topic} />
        ))}
      </ul>
    </section>
  )
}
