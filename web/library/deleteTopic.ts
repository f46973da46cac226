import * as mediaStore from '../store/mediaStore'
import { useTopicStore } from '../store/topicStore'

/** The media operations a deletion uses; the real media store unless a test says so. */
export type MediaRemoval = Pick<typeof mediaStore, 'removeVideo' | 'removeAudio'>

/**
 * Deletes a topic with everything in it, for the sidebar and the storage manager alike: its
 * imported file, its MP3 (whether or not a scan found one: an import still running may have stored
 * it since), then the topic, which also closes it when it was open. A blob that cannot be removed
 * rejects and leaves the topic in the library; the steps before it stay done.
 */
export async function deleteTopicWithMedia(
  id: string,
  videoFileId?: string,
  media: MediaRemoval = mediaStore,
): Promise<void> {
  if (videoFileId) await media.removeVideo(videoFileId)
  await media.removeAudio(mediaStore.audioKey(id))
  useTopicStore.getState().deleteTopic(id)
}
