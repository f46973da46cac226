import { useLayoutEffect, useMemo, useRef } from 'react'
import { createPlayPosition } from '../player/playPosition'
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

/**
 * The callbacks the player reports to, keeping the topic's position, speed and duration, and the
 * pane's current time. That time is a subscribable value rather than state: a report renders
 * only what follows it (the transcript's active row), not the pane.
 */
export function usePlaybackPersistence(topicId: string | null, storedPosition: number | undefined) {
  const [position] = useMemo(() => [createPlayPosition()], [])
  const lastSavedSecond = useRef(-1)
  const setVideoCurrentTime = useAppStore((s) => s.setVideoCurrentTime)
  const setSeekToTime = useAppStore((s) => s.setSeekToTime)

  // Before paint: the first frame of another topic highlights its own row.
  useLayoutEffect(() => {
    const stored = storedPosition ?? 0
    position.set(stored)
    setVideoCurrentTime(stored)
    lastSavedSecond.current = Math.floor(stored)
  }, [topicId, storedPosition, position, setVideoCurrentTime])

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
        position.set(t)
        setVideoCurrentTime(t)
        keepPosition(t)
      },
      onPause: keepPosition,
      onEnded: () => {
        if (topicId) write(topicId, { lastPlaybackTime: 0 })
        lastSavedSecond.current = 0
        position.set(0)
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
  }, [topicId, position, setVideoCurrentTime, setSeekToTime])

  return { position, callbacks }
}
