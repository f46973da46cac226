import { useEffect, useMemo, useRef, useState } from 'react'
import { useAppStore } from '../store/appStore'
import { useTopicStore } from '../store/topicStore'

/**
 * The resume-position rule: the whole second to remember as saved when `t` is to be stored
 * (at least 2 whole seconds away from the last saved one), else null.
 */
export function secondToSave(t: number, lastSavedSecond: number): number | null {
  const second = Math.floor(Math.max(0, t))
  return Math.abs(second - lastSavedSecond) >= 2 ? second : null
}

/** The callbacks the player reports to, keeping the topic's position, speed and duration. */
export function usePlaybackPersistence(topicId: string | null, storedPosition: number | undefined) {
  const [currentTime, setCurrentTime] = useState(0)
  const lastSavedSecond = useRef(-1)
  const setVideoCurrentTime = useAppStore((s) => s.setVideoCurrentTime)
  const setSeekToTime = useAppStore((s) => s.setSeekToTime)

  useEffect(() => {
    const position = storedPosition ?? 0
    setCurrentTime(position)
    setVideoCurrentTime(position)
    lastSavedSecond.current = Math.floor(position)
  }, [topicId, storedPosition, setVideoCurrentTime])

  const callbacks = useMemo(() => {
    const write = useTopicStore.getState().updateTopic
    const stored = () => useTopicStore.getState().topics.find((topic) => topic.id === topicId)
    const keepPosition = (t: number) => {
      if (!topicId) return
      const second = secondToSave(t, lastSavedSecond.current)
      if (second === null) return
      lastSavedSecond.current = second
      write(topicId, { lastPlaybackTime: Math.max(0, t) })
    }
    return {
      onTimeUpdate: (t: number) => {
        setCurrentTime(t)
        setVideoCurrentTime(t)
        keepPosition(t)
      },
      onPause: keepPosition,
      onEnded: () => {
        if (topicId) write(topicId, { lastPlaybackTime: 0 })
        lastSavedSecond.current = 0
        setCurrentTime(0)
        setVideoCurrentTime(0)
      },
      onRateChange: (rate: number) => {
        if (topicId && stored()?.playbackRate !== rate) write(topicId, { playbackRate: rate })
      },
      onLoadedMetadata: (duration: number) => {
        const known = stored()?.videoDuration
        if (topicId && !(Math.abs(duration - (known ?? Number.NaN)) < 0.5)) {
          write(topicId, { videoDuration: duration })
        }
      },
      onSeekConsumed: () => setSeekToTime(null),
    }
  }, [topicId, setVideoCurrentTime, setSeekToTime])

  return { currentTime, callbacks }
}
