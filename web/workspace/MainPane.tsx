import { ChevronsDown, ChevronsUp, RefreshCw } from 'lucide-react'
import { Suspense, useEffect, useMemo, useState } from 'react'
import { lazyView, usePreloadAfterFirstPaint } from '../common/lazyView'
import { isTopicBusy } from '../course/orchestration'
import { mediaNotStored } from '../store/mediaNotStored'
import { buildWebVtt } from '../player/subtitles'
import { TranscriptList } from '../player/TranscriptList'
import { emptyTranscriptText } from '../player/transcriptStatus'
import { ErrorBoundary } from '../common/ErrorBoundary'
import { useAppStore } from '../store/appStore'
import { useStorageHealth } from '../store/storageHealth'
import { useTopicStore } from '../store/topicStore'
import type { Topic } from '../store/types'
import { runAsrRecoveryOnce } from './asrRecovery'
import { usePlaybackPersistence } from './playbackPersistence'
import { RetranscribeConfirm } from './RetranscribeConfirm'
import {
  retranscribeClick,
  retranscribeLabel,
  retranscribeTarget,
  retranscribeTitle,
  runRetranscription,
  type RetranscribeMode,
} from './retranscription'
import { TopicTitleBar } from './TopicTitleBar'
import { useTopicVideo } from './useTopicVideo'

// The player kit is not drawn by a first paint without a topic, and with one the video is still
// being read from storage then: its code loads after that paint. The video box keeps its size
// meanwhile, and a seek asked for in between waits in the store for the player.
const videoPlayer = lazyView(async () => (await import('../player/VideoPlayer')).VideoPlayer)
const preloads = [videoPlayer.preload]

function PlayerFallback() {
  return (
    <div className="flex h-full flex-col items-center justify-center gap-2 p-6 text-center">
      <p className="font-semibold text-slate-100">播放器加载失败</p>
      <p className="text-xs text-slate-400">可能是由于浏览器媒体策略或视频格式不支持</p>
      <button
        type="button"
        onClick={() => window.location.reload()}
        className="trans-color mt-2 rounded-lg border border-white/20 bg-white/10 px-4 py-1.5 text-sm text-white hover:bg-white/20"
      >
        刷新页面重试
      </button>
    </div>
  )
}

const boxMessage = (text: string) => (
  <div className="flex h-full items-center justify-center p-6 text-center text-sm text-slate-400">
    {text}
  </div>
)

/** The centre of the workspace: title, the video with subtitles, the following transcript. */
export function MainPane() {
  const topics = useTopicStore((s) => s.topics)
  const activeTopicId = useTopicStore((s) => s.activeTopicId)
  const topic: Topic | undefined = useMemo(
    () => topics.find((t) => t.id === activeTopicId),
    [topics, activeTopicId],
  )
  const topicId = topic?.id ?? null
  // Listed by its head while its entry does not read: kept out of every change, retranscription too.
  const unreadable = useStorageHealth((s) =>
    topicId === null ? undefined : s.unreadableTopics.find((t) => t.name === topicId),
  )
  const seekToTime = useAppStore((s) => s.seekToTime)
  const setSeekToTime = useAppStore((s) => s.setSeekToTime)
  const video = useTopicVideo(topicId, topic?.videoFileId)
  const { position, callbacks } = usePlaybackPersistence(topicId, topic?.lastPlaybackTime)
  const [expanded, setExpanded] = useState(false)
  const [confirmOpen, setConfirmOpen] = useState(false)
  const [running, setRunning] = useState(false)
  usePreloadAfterFirstPaint(preloads)

  useEffect(() => runAsrRecoveryOnce(), [])

  // A position write changes the topic record but not its transcript: no new document then.
  // Made once there is a video to show it: the first frame waits for the stored video anyway.
  const transcripts = topic?.transcripts
  const playable = video.state === 'ready'
  const subtitles = useMemo(
    () => (playable ? buildWebVtt(transcripts ? { transcripts } : null) : ''),
    [transcripts, playable],
  )

  const run = (mode: RetranscribeMode) => {
    if (!topic) return
    const target = retranscribeTarget(topic)
    setRunning(true)
    void runRetranscription(mode, target).finally(() => setRunning(false))
  }
  const onRetranscribe = () => {
    if (!topic) return
    const action = retranscribeClick(topic)
    if (action === 'confirm') setConfirmOpen(true)
    else run(action)
  }

  let box
  if (!topic) box = boxMessage('请先在左侧添加并选择一个视频主题')
  else if (video.state === 'loading') box = boxMessage('正在从本地存储加载视频...')
  else if (video.state === 'error') box = boxMessage(video.message)
  else if (video.state === 'ready')
    box = (
      <ErrorBoundary key={topic.id} fallback={<PlayerFallback />}>
        <Suspense>
          <videoPlayer.View
            topicId={topic.id}
            videoBlob={video.blob}
            subtitleVttContent={subtitles || undefined}
            playbackRate={topic.playbackRate}
            lastPlaybackTime={topic.lastPlaybackTime}
            seekToTime={seekToTime}
            {...callbacks}
          />
        </Suspense>
      </ErrorBoundary>
    )
  else box = boxMessage('当前主题没有可播放视频')

  const segments = topic?.transcripts ?? []
  const busy = running || isTopicBusy(topic)

  return (
    <main
      data-main-pane=""
      className="flex min-w-[500px] flex-1 flex-col gap-3 overflow-hidden p-4"
    >
      <TopicTitleBar topicId={topicId} title={topic?.title ?? ''} />
      <div
        data-video-box=""
        className={`video-container trans-layout shrink-0 overflow-hidden rounded-3xl bg-slate-900 shadow-island ${expanded ? 'h-[20vh] min-h-[120px]' : 'h-[60vh]'}`}
      >
        {box}
      </div>
      <section className="glass-panel relative flex min-h-0 flex-1 flex-col rounded-3xl">
        {/* In the flow above the list, not over it: no row is ever hidden under the bar. */}
        <div
          data-transcript-bar=""
          className="island-tab shadow-island relative z-10 mx-auto mt-2 flex shrink-0 items-center gap-1 rounded-full px-2 py-1 text-sm"
        >
          <span className="px-3 font-semibold text-slate-700">完整转写</span>
          <span className="h-4 w-px bg-slate-200" />
          <button
            type="button"
            data-retranscribe=""
            disabled={busy || !topic || unreadable !== undefined || mediaNotStored(topic)}
            title={retranscribeTitle(topic, running)}
            onClick={onRetranscribe}
            className="trans-color flex items-center gap-1.5 rounded-full px-3 py-1 text-slate-500 hover:bg-white hover:text-brand-600 disabled:cursor-not-allowed disabled:opacity-50 disabled:hover:bg-transparent"
          >
            <RefreshCw className={`size-3.5 ${running ? 'animate-spin' : ''}`} />
            {retranscribeLabel(topic)}
          </button>
          <span className="h-4 w-px bg-slate-200" />
          <button
            type="button"
            title={expanded ? '收起面板' : '展开面板'}
            aria-label={expanded ? '收起面板' : '展开面板'}
            onClick={() => setExpanded((value) => !value)}
            className="trans-color rounded-full p-1.5 text-slate-500 hover:bg-white hover:text-brand-600"
          >
            {expanded ? <ChevronsDown className="size-4" /> : <ChevronsUp className="size-4" />}
          </button>
        </div>
        {topic && segments.length > 0 ? (
          <div className="min-h-0 flex-1">
            <TranscriptList segments={segments} position={position} onSeek={setSeekToTime} />
          </div>
        ) : (
          <div
            data-transcript-empty=""
            className="flex min-h-0 flex-1 items-center justify-center px-8 text-center text-sm text-slate-400"
          >
            {emptyTranscriptText(topic, unreadable)}
          </div>
        )}
      </section>
      {confirmOpen && (
        <RetranscribeConfirm
          onCancel={() => setConfirmOpen(false)}
          onConfirm={() => {
            setConfirmOpen(false)
            run('full_retry')
          }}
        />
      )}
    </main>
  )
}
