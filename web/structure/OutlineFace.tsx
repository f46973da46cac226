import { lazy, Suspense } from 'react'
import { seekVideoTo } from '../common/playerVideo'
import { useAppStore } from '../store/appStore'
import type { Topic } from '../store/types'
import { Face, headerButton, ProgressBar, RunOverlay, Spinner } from './FaceChrome'
import {
  linkOutlineTimes,
  outlineBarPercent,
  parseClockTime,
  parseOutlineChapters,
} from './outlineText'

const OutlineMarkdown = lazy(() => import('./OutlineMarkdown'))

// The JSON outline comes from the model unchecked: a member of another kind reads as empty.
function text(value: unknown): string {
  if (typeof value === 'string') return value
  return typeof value === 'number' ? String(value) : ''
}

function fields(value: unknown): Record<string, unknown> {
  return typeof value === 'object' && value !== null ? (value as Record<string, unknown>) : {}
}

function list(value: unknown): unknown[] {
  return Array.isArray(value) ? value : []
}

function TimeChip({ time, small = false }: { time: string; small?: boolean }) {
  return (
    <button
      type="button"
      data-outline-time={time}
      onClick={() => {
        if (time) seekVideoTo(parseClockTime(time), useAppStore.getState())
      }}
      className={`trans-color shrink-0 rounded-md border border-brand-200 bg-brand-50 font-mono font-medium text-brand-600 hover:bg-brand-100 ${
        small ? 'px-1.5 py-px text-[10px]' : 'px-2 py-0.5 text-[11px]'
      }`}
    >
      {time}
    </button>
  )
}

function Timeline({ chapters }: { chapters: unknown[] }) {
  return (
    <ol className="flex flex-col gap-4 whitespace-pre-wrap" data-outline-timeline="">
      {chapters.map((entry, index) => {
        const chapter = fields(entry)
        const time = text(chapter.time)
        const details = list(chapter.details)
        return (
          <li key={index} className="flex flex-col gap-2">
            <div className="flex items-start gap-2">
              <TimeChip time={time} />
              <span className="text-sm font-bold text-slate-800">{text(chapter.title)}</span>
            </div>
            {details.length > 0 && (
              <ul className="ml-3 flex flex-col gap-2 border-l border-slate-200 pl-4">
                {details.map((point, detailIndex) => {
                  const detail = fields(point)
                  const detailTime = text(detail.time)
                  const subDetails = list(detail.subDetails)
                  return (
                    <li key={detailIndex} className="flex flex-col gap-1">
                      <div className="flex items-start gap-2 text-[13px] text-slate-700">
                        {detailTime && detailTime !== time && <TimeChip time={detailTime} small />}
                        <span>{text(detail.content)}</span>
                      </div>
                      {subDetails.map((sub, subIndex) => (
                        <p key={subIndex} className="flex gap-1.5 text-xs text-slate-500">
                          <span aria-hidden>•</span>
                          <span>{text(sub)}</span>
                        </p>
                      ))}
                    </li>
                  )
                })}
              </ul>
            )}
          </li>
        )
      })}
    </ol>
  )
}

function OutlineBody({ outline }: { outline: string }) {
  const chapters = parseOutlineChapters(outline)
  if (chapters) return <Timeline chapters={chapters} />
  return (
    <Suspense fallback={<Spinner className="mx-auto size-5 text-slate-400" />}>
      <OutlineMarkdown markdown={linkOutlineTimes(outline)} />
    </Suspense>
  )
}

export function OutlineFace({
  topic,
  busy,
  onRegenerate,
}: {
  topic: Topic
  busy: boolean
  onRegenerate: () => void
}) {
  const generating = topic.outlineStatus === 'generating'
  const progress = topic.outlineProgress
  const bar = generating ? outlineBarPercent(progress) : null
  return (
    <Face
      name="outline"
      buttons={
        <button type="button" disabled={busy} onClick={onRegenerate} className={headerButton}>
          {generating ? (
            <>
              <Spinner className="size-3" />
              生成中
            </>
          ) : (
            '重新生成'
          )}
        </button>
      }
    >
      <div className="h-full overflow-y-auto px-4 py-3">
        {topic.outline ? (
          <OutlineBody outline={topic.outline} />
        ) : (
          !generating && (
            <p
              className={`pt-10 text-center text-sm ${topic.outlineError ? 'text-red-500' : 'text-slate-400'}`}
            >
              {topic.outlineError || '大纲为空'}
            </p>
          )
        )}
      </div>
      {generating && (
        <RunOverlay>
          <Spinner className="size-6 text-brand-500" />
          <p className="text-sm text-slate-600">
            {progress?.message || '正在深度解析长视频，生成结构化大纲...'}
          </p>
          {bar !== null && <ProgressBar percent={bar} />}
        </RunOverlay>
      )}
    </Face>
  )
}
