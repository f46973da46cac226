import { useEffect, useState } from 'react'
import { getVideo } from '../store/mediaStore'

export type TopicVideo =
  | { state: 'none' }
  | { state: 'loading' }
  | { state: 'error'; message: string }
  | { state: 'ready'; blob: Blob }

interface Loaded {
  key: string
  video: TopicVideo
}

/**
 * The topic's video from the media store. A read that ends after the topic changed again is
 * dropped, and a result never shows under another topic than the one it was read for.
 */
export function useTopicVideo(topicId: string | null, videoFileId: string | undefined): TopicVideo {
  const key = `${topicId ?? ''}\n${videoFileId ?? ''}`
  const [loaded, setLoaded] = useState<Loaded | null>(null)

  useEffect(() => {
    if (!topicId || !videoFileId) return
    let current = true
    getVideo(videoFileId).then(
      (blob) => {
        if (!current) return
        setLoaded({
          key,
          video: blob
            ? { state: 'ready', blob }
            : { state: 'error', message: '未找到本地视频文件，请重新导入' },
        })
      },
      (failure: unknown) => {
        if (!current) return
        console.error('Reading the video failed:', failure)
        setLoaded({ key, video: { state: 'error', message: '视频加载失败，请稍后重试' } })
      },
    )
    return () => {
      current = false
    }
  }, [key, topicId, videoFileId])

  if (!topicId || !videoFileId) return { state: 'none' }
  return loaded?.key === key ? loaded.video : { state: 'loading' }
}
