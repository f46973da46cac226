import { Clock, Play } from 'lucide-react'
import { formatClock } from '../common/clock'
import type { OutlineNode } from '../store/types'

/** The nodes with a frame, depth first, each before its children, in outline order. */
export function slideNodes(nodes: readonly OutlineNode[]): OutlineNode[] {
  const slides: OutlineNode[] = []
  const walk = (list: readonly OutlineNode[]) => {
    for (const node of list) {
      if (node.snapshotBase64) slides.push(node)
      walk(node.children ?? [])
    }
  }
  walk(nodes)
  return slides
}

/** The extracted frames as cards; a click seeks to the card's moment. */
export function SlidesView({
  nodes,
  onSeek,
}: {
  nodes: readonly OutlineNode[]
  onSeek: (seconds: number) => void
}) {
  const slides = slideNodes(nodes)
  if (slides.length === 0) {
    return (
      <div className="flex h-full flex-col items-center justify-center gap-1 text-sm text-slate-400">
        <p>暂无幻灯片提取数据</p>
        <p className="text-xs">未提取到视频画面</p>
      </div>
    )
  }
  return (
    <div data-slides="" className="flex h-full flex-col gap-4 overflow-y-auto p-4">
      {slides.map((node) => (
        <button
          key={node.id}
          type="button"
          data-slide-seconds={node.timestamp}
          onClick={() => onSeek(node.timestamp)}
          className="group relative aspect-video w-full shrink-0 overflow-hidden rounded-xl bg-slate-900 shadow-sm"
        >
          <img src={node.snapshotBase64} alt="视频画面" className="size-full object-contain" />
          <span className="trans-color absolute inset-0 flex items-center justify-center bg-black/0 group-hover:bg-black/40">
            <Play className="trans-opacity size-10 fill-white text-white opacity-0 group-hover:opacity-100" />
          </span>
          <span className="absolute right-2 bottom-2 flex items-center gap-1 rounded-md bg-black/60 px-2 py-0.5 font-mono text-xs text-white">
            <Clock className="size-3" />
            {formatClock(node.timestamp)}
          </span>
        </button>
      ))}
    </div>
  )
}
