import { useEffect, useLayoutEffect, useRef } from 'react'
import {
  createPlayerSession,
  type PlayerCarryOver,
  type PlayerLiveInputs,
  type PlayerSession,
} from './playerSession'

export interface VideoPlayerProps extends Omit<
  PlayerLiveInputs,
  'playbackRate' | 'lastPlaybackTime'
> {
  topicId: string
  videoBlob: Blob
  /** The WebVTT document; absent when the topic has no transcript. */
  subtitleVttContent?: string
  playbackRate?: number
  lastPlaybackTime?: number
  /** A pending absolute seek from the UI store. */
  seekToTime: number | null
}

/** The topic's video with subtitles and the kit's controls. */
export function VideoPlayer(props: VideoPlayerProps) {
  const { topicId, videoBlob, subtitleVttContent, seekToTime, playbackRate = 1 } = props
  const container = useRef<HTMLDivElement>(null)
  const session = useRef<PlayerSession | null>(null)
  const carry = useRef<PlayerCarryOver>({ pendingSeek: null, lastReported: -1 })
  const live = useRef<PlayerLiveInputs & { seekToTime: number | null }>({
    ...props,
    playbackRate,
    lastPlaybackTime: props.lastPlaybackTime ?? 0,
  })
  useLayoutEffect(() => {
    live.current = { ...props, playbackRate, lastPlaybackTime: props.lastPlaybackTime ?? 0 }
  })

  // Only these three rebuild the element; everything else is read through `live`.
  useEffect(() => {
    const box = container.current
    if (!box) return
    const built = createPlayerSession(
      box,
      topicId,
      videoBlob,
      subtitleVttContent,
      () => live.current,
      carry.current,
    )
    session.current = built
    built.seek(live.current.seekToTime)
    return () => {
      session.current = null
      built.destroy()
    }
  }, [videoBlob, subtitleVttContent, topicId])

  useEffect(() => {
    session.current?.seek(seekToTime)
  }, [seekToTime])

  useEffect(() => {
    session.current?.applyRate(playbackRate)
  }, [playbackRate])

  // React never renders into this box: the kit rearranges what is inside it.
  return <div ref={container} tabIndex={-1} className="h-full w-full outline-none" />
}
