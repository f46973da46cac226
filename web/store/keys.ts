/** Names under which the page keeps its data in the web view's storage. */
export const storageKeys = {
  /** Local-storage key of the course library. */
  topicStore: 'orvanta-topic-storage',
  /** Followed by the time in ms: the stored library text as it was before a repair on load. */
  damagedTopicStorePrefix: 'orvanta-topic-storage-damaged-',
  /** Local-storage key of the persisted UI state. */
  appStore: 'orvanta-app-storage',
  /** Local-storage key of the model settings. */
  modelSettings: 'orvanta-model-settings',
  /** In the host's storage: the library's order of topics and its text around them. */
  topicIndex: 'orvanta-topic-index',
  /** In the host's storage: one topic record, this prefix and the topic's id. */
  topicEntryPrefix: 'orvanta-topic-entry:',
  /** In the host's storage: a topic's notes HTML itself, this prefix and its entry's name. */
  topicNotesPrefix: 'orvanta-topic-notes:',
  /**
   * In the host's storage: a topic entry's small members and where its bulky ones lie, this
   * prefix and the entry's name; read at start in place of the entry.
   */
  topicHeadPrefix: 'orvanta-topic-head:',
  /** Set in the host's storage once the three keys above were taken over from localStorage. */
  localStorageCopied: 'orvanta-local-storage-copied',
  /** IndexedDB database of the media blobs. */
  mediaDatabase: 'orvanta-media-storage',
  /** Object store of imported files, keyed "video:" + topic id. */
  videoObjectStore: 'videos',
  /** Object store of extracted MP3s, keyed "audio:" + topic id. */
  audioObjectStore: 'audios',
} as const
