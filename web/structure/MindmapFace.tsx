import { Maximize2, Minimize2 } from 'lucide-react'
import { lazy, Suspense } from 'react'
import { createPortal } from 'react-dom'
import type { MindmapGraph, Topic } from '../store/types'
import { EmptyCard, Face, headerButton, ProgressBar, RunOverlay, Spinner } from './FaceChrome'

const MindmapRenderer = lazy(() => import('./MindmapRenderer'))

function Canvas({ mindmap }: { mindmap: MindmapGraph }) {
  return (
    <Suspense
      fallback={
        <div className="flex size-full items-center justify-center text-slate-400">
          <Spinner className="size-6" />
        </div>
      }
    >
      <MindmapRenderer mindmap={mindmap} />
    </Suspense>
  )
}

export function MindmapFace({
  topic,
  disabled,
  onRegenerate,
  onFullScreen,
}: {
  topic: Topic
  disabled: boolean
  onRegenerate: () => void
  onFullScreen: () => void
}) {
  const generating = topic.mindmapStatus === 'generating'
  const hasNodes = (topic.mindmap?.nodes.length ?? 0) > 0
  return (
    <Face
      name="mindmap"
      buttons={
        <>
          <button
            type="button"
            title="全屏显示"
            onClick={onFullScreen}
            className="trans-color rounded-lg p-1.5 text-slate-500 hover:bg-slate-100 hover:text-brand-600"
          >
            <Maximize2 className="size-4" />
          </button>
          <button type="button" disabled={disabled} onClick={onRegenerate} className={headerButton}>
            {generating ? (
              <>
                <Spinner className="size-3" />
                生成中
              </>
            ) : (
              '重新生成'
            )}
          </button>
        </>
      }
    >
      {hasNodes ? (
        <Canvas mindmap={topic.mindmap} />
      ) : (
        !generating && (
          <EmptyCard
            heading="尚未生成思维导图"
            lines={['一键将大纲转化为直观的', '节点化知识网络']}
            error={topic.mindmapError}
          />
        )
      )}
      {generating && (
        <RunOverlay>
          <Spinner className="size-6 text-brand-500" />
          <h4 className="text-sm font-semibold text-slate-700">正在生成思维导图</h4>
          <p className="text-xs text-slate-500">AI 正在深度解析大纲层级关系...</p>
          <ProgressBar percent={60} />
        </RunOverlay>
      )}
    </Face>
  )
}

/** The mind map over the whole window: its own canvas, fitted to the window. */
export function MindmapFullScreen({ topic, onClose }: { topic: Topic; onClose: () => void }) {
  return createPortal(
    <div
      data-mindmap-fullscreen=""
      className="anim-zoom-in fixed inset-0 z-[100] flex flex-col bg-white"
    >
      <div className="flex shrink-0 items-center justify-between border-b border-slate-200 px-6 py-3">
        <h3 className="truncate text-base font-semibold text-slate-800">
          {topic.title} - 思维导图
        </h3>
        <button
          type="button"
          title="退出全屏"
          onClick={onClose}
          className="trans-color rounded-lg p-1.5 text-slate-500 hover:bg-slate-100 hover:text-slate-800"
        >
          <Minimize2 className="size-5" />
        </button>
      </div>
      <div className="min-h-0 flex-1">
        <Canvas mindmap={topic.mindmap} />
      </div>
    </div>,
    document.body,
  )
}
