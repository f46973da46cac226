// Runs inside the real host's page: fills the course library with lectures through the topic
// store, as a semester of imports leaves it. Gives the length of the stored text.
import { makeLecture } from '../store/lecture'
import { stringifyLibrary } from '../../web/store/libraryText'
import { topicStoreVersion } from '../../web/store/topicMigrations'
import { useTopicStore } from '../../web/store/topicStore'

export function fillLibrary(count: number, openFirst = true): number {
  const topics = Array.from({ length: count }, (_, i) => makeLecture(i))
  const activeTopicId = openFirst ? (topics[0]?.id ?? null) : null
  useTopicStore.setState({ topics, activeTopicId })
  return stringifyLibrary({ state: { topics, activeTopicId }, version: topicStoreVersion }).length
}
