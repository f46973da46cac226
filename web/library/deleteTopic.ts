import { audioKey, removeAudio, removeVideo } from '../store/mediaStore'
import { useTopicStore } from '../store/topicStore'

/**
 * Deletes a topic with both its blobs: the imported file, then the MP3, then the topic. A blob
 * that cannot be removed rejects and leaves the topic in the library.
 */
export async function deleteTopicWithMedia(id: string, videoFileId?: string): Promise<void> {
  if (videoFileId) await removeVideo(videoFileId)
  await removeAudio(audioKey(id))
  useTopicStore.getState().deleteTopic(id)
}
