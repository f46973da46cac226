// How much of the media database each topic takes, and cleaning a topic's media (its course
// stays). Deleting the topic with everything in it is deleteTopic.ts, shared with the sidebar.
import * as mediaStore from '../store/mediaStore'
import { useTopicStore } from '../store/topicStore'
import type { Topic } from '../store/types'

/** The media operations the storage manager uses; the real media store unless a test says so. */
export type MediaAccess = Pick<
  typeof mediaStore,
  'getVideo' | 'getAudio' | 'removeVideo' | 'removeAudio'
>

/** The title a topic without one is listed, confirmed and toasted under. */
export const untitledTopic = '未命名主题'

/** One topic's media as the storage manager lists it. */
export interface StorageRow {
  id: string
  title: string
  videoSize: number
  audioSize: number
  videoFileId?: string
  /** "audio:" + id when the scan found audio, else absent. */
  audioFileId?: string
  totalSize: number
}

/** The outcome of one scan: rows largest first (ties in store order) and their total. */
export interface StorageScan {
  rows: StorageRow[]
  total: number
}

async function blobSize(read: () => Promise<Blob | null>, failure: string): Promise<number> {
  try {
    return (await read())?.size ?? 0
  } catch (error) {
    console.error(failure, error)
    return 0
  }
}

/**
 * Reads the size of every topic's video and audio, one blob after another in store order. A failed
 * read is logged and counts 0; every topic gets a row, also one without media.
 */
export async function scanStorage(
  topics: readonly Topic[],
  media: MediaAccess = mediaStore,
): Promise<StorageScan> {
  const rows: StorageRow[] = []
  let total = 0
  for (const topic of topics) {
    const videoFileId = topic.videoFileId || undefined
    const videoSize = videoFileId
      ? await blobSize(
          () => media.getVideo(videoFileId),
          `Failed to get video size for topic ${topic.id}`,
        )
      : 0
    const audioSize = await blobSize(
      () => media.getAudio(mediaStore.audioKey(topic.id)),
      `Failed to get audio size for topic ${topic.id}`,
    )
    const row: StorageRow = {
      id: topic.id,
      title: topic.title || untitledTopic,
      videoSize,
      audioSize,
      totalSize: videoSize + audioSize,
    }
    if (videoFileId) row.videoFileId = videoFileId
    if (audioSize > 0) row.audioFileId = mediaStore.audioKey(topic.id)
    rows.push(row)
    total += row.totalSize
  }
  // Array sort is stable: equal sizes keep store order.
  rows.sort((a, b) => b.totalSize - a.totalSize)
  return { rows, total }
}

/**
 * Removes a topic's video (and clears its key on the topic), then its audio when the scan found
 * some. A failure rejects; the steps before it stay done.
 */
export async function cleanTopicMedia(
  row: StorageRow,
  media: MediaAccess = mediaStore,
): Promise<void> {
  if (row.videoFileId) {
    await media.removeVideo(row.videoFileId)
    useTopicStore.getState().updateTopic(row.id, { videoFileId: undefined })
  }
  if (row.audioFileId) await media.removeAudio(row.audioFileId)
}
