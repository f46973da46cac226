import { X } from 'lucide-react'
import { seekVideoTo } from '../common/playerVideo'
import { enhanceOutline } from '../course/orchestration'
import { useAppStore } from '../store/appStore'
import { useTopicStore } from '../store/topicStore'
import type { Topic } from '../store/types'
import { EmptyCard, Face, headerButton, ProgressBar, RunOverlay, Spinner } from './FaceChrome'
import { slidesBarPercent } from './outlineText'
import { SlidesView } from './SlidesView'

const seek = (seconds: number) => seekVideoTo(seconds, useAppStore.getState())

export function SlidesFace({ topic, disabled }: { topic: Topic; disabled: boolean }) {
  const generating = topic.enhanceStatus === 'generating'
  const progress = topic.enhanceProgress || null
  const nodes = topic.enhancedOutline ?? []
  // Frames come from the stored video: without one (never stored, or cleaned) there is nothing
  // to extract, and a click would do nothing visible.
  const noVideo = !topic.videoFileId
  return (
    <Face
      name="ppt"
      buttons={
        <button
          type="button"
          data-extract-slides=""
          disabled={disabled || noVideo}
          title={noVideo ? '当前主题没有可播放视频' : undefined}
          onClick={() => void enhanceOutline(topic.id)}
          className={headerButton}
        >
          {generating ? (
            <>
              <Spinner className="size-3" />
              {progress
                ? `提取中 (${progress.current ?? 0}/${progress.total ?? 0})`
                : '准备提取...'}
            </>
          ) : (
            '提取课件截图'
          )}
        </button>
      }
    >
      <div className="flex h-full flex-col">
        {topic.enhanceStatus === 'error' && topic.enhanceError && (
          <div
            role="alert"
            className="m-3 mb-0 flex shrink-0 items-start gap-2 rounded-lg border border-red-200 bg-red-50 px-3 py-2 text-xs text-red-600"
          >
            <span className="flex-1">{topic.enhanceError}</span>
            <button
              type="button"
              aria-label="关闭"
              onClick={() => useTopicStore.getState().updateTopic(topic.id, { enhanceError: null })}
              className="shrink-0 text-red-400 hover:text-red-600"
            >
              <X className="size-3.5" />
            </button>
          </div>
        )}
        <div className="min-h-0 flex-1">
          {nodes.length > 0 ? (
            <SlidesView nodes={nodes} onSeek={seek} />
          ) : (
            !generating && (
              <EmptyCard
                heading="尚未提取课件截图"
                lines={['一键提取视频关键帧', '自动与大纲节点进行图文匹配']}
                error={topic.enhanceError}
              />
            )
          )}
        </div>
      </div>
      {generating && (
        <RunOverlay>
          <Spinner className="size-6 text-brand-500" />
          <h4 className="text-sm font-semibold text-slate-700">正在准备提取任务</h4>
          <p className="text-xs text-slate-500">{progress?.message || '正在准备提取任务...'}</p>
          <ProgressBar percent={slidesBarPercent(progress)} />
        </RunOverlay>
      )}
    </Face>
  )
}
