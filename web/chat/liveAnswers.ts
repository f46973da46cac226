// What a streaming answer shows before the topic store holds it: the stream draws every frame, but
// stores only now and then (chatSend.ts), so its bubble reads the text from here while it streams.
import { useCallback, useSyncExternalStore } from 'react'

/** The fields of a streaming answer as it would be written into its message. */
export interface LiveAnswer {
  content: string
  thinking: string
}

const answers = new Map<string, LiveAnswer>()
const listeners = new Map<string, Set<() => void>>()

function notify(messageId: string) {
  for (const listener of listeners.get(messageId) ?? []) listener()
}

/** Shows `answer` in the bubble of `messageId`, in place of what its stored message holds. */
export function showLiveAnswer(messageId: string, answer: LiveAnswer): void {
  answers.set(messageId, answer)
  notify(messageId)
}

/** The bubble of `messageId` shows its stored message again. */
export function dropLiveAnswer(messageId: string): void {
  if (!answers.delete(messageId)) return
  notify(messageId)
}

/** What the bubble of `messageId` shows while its answer streams; undefined otherwise. */
export function liveAnswerOf(messageId: string): LiveAnswer | undefined {
  return answers.get(messageId)
}

/** Calls `listener` whenever what the bubble of `messageId` shows changes; gives the unsubscribe. */
export function subscribeLiveAnswer(messageId: string, listener: () => void): () => void {
  let set = listeners.get(messageId)
  if (!set) listeners.set(messageId, (set = new Set()))
  set.add(listener)
  return () => {
    set.delete(listener)
    if (set.size === 0) listeners.delete(messageId)
  }
}

/** `liveAnswerOf`, for a view: it renders again when that changes. */
export function useLiveAnswer(messageId: string): LiveAnswer | undefined {
  const subscribe = useCallback(
    (listener: () => void) => subscribeLiveAnswer(messageId, listener),
    [messageId],
  )
  return useSyncExternalStore(subscribe, () => answers.get(messageId))
}
