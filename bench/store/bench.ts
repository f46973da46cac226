// Runs inside the browser or the real host's web view: the cost of one library change through
// the topic store beside a bare stringify + setItem of the same text into the same storage the
// store writes to (the host's storage inside the host, localStorage in a browser), and how many
// lectures fit before that storage refuses a write.
import { storageKeys } from '../../web/store/keys'
import { readLibraryText } from '../../web/store/libraryStorage'
import type { HostStorage } from '../../web/store/storage'
import { useTopicStore } from '../../web/store/topicStore'
import type { Topic } from '../../web/store/types'
import { makeLecture } from './lecture'

export interface WriteCost {
  lectures: number
  /** Length of the stored text in UTF-16 code units. */
  storedChars: number
  fits: boolean
  storeMs: number
  bareMs: number
}

export interface StoreBenchReport {
  userAgent: string
  rounds: number
  batch: number
  lectureChars: number
  lectureCjkChars: number
  writes: WriteCost[]
  capacity: { lectures: number; storedChars: number; refusedAtChars: number; error: string }
}

const key = storageKeys.topicStore
// The bare side's own key, so it never overwrites the store's library.
const bareKey = 'orvanta-bench-bare'

// The storage the topic store writes to here, and the library text it holds.
function sink(): { storage: HostStorage | Storage; library: () => string | null } {
  const host = (window as { __ORVANTA_STORAGE__?: HostStorage }).__ORVANTA_STORAGE__
  if (host) return { storage: host, library: () => readLibraryText(host) }
  return { storage: localStorage, library: () => localStorage.getItem(key) }
}

function clearLibrary() {
  useTopicStore.setState({ topics: [], activeTopicId: null })
  sink().storage.removeItem(bareKey)
}

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b)
  const middle = Math.floor(sorted.length / 2)
  return sorted.length % 2
    ? (sorted[middle] as number)
    : ((sorted[middle - 1] as number) + (sorted[middle] as number)) / 2
}

function timed(run: () => void): number {
  const start = performance.now()
  try {
    run()
  } catch {
    // A refused write still costs the serialisation; the caller records that it did not fit.
  }
  return performance.now() - start
}

function storedText(topics: Topic[], activeTopicId: string | null) {
  return JSON.stringify({ state: { topics, activeTopicId }, version: 6 })
}

function fitsNow(text: string): boolean {
  return sink().library() === text
}

/**
 * Runs the whole benchmark synchronously and reports the raw figures. The capacity loop stops at
 * `most` lectures (a storage limited only by the disk would not refuse before).
 */
export function runStoreBench(rounds = 15, batch = 5, most = 200): StoreBenchReport {
  const { storage } = sink()
  const lectures = Array.from({ length: 10 }, (_, i) => makeLecture(i))
  const one = JSON.stringify(lectures[0])
  const writes: WriteCost[] = []

  for (const count of [1, 5, 10]) {
    clearLibrary()
    const topics = lectures.slice(0, count)
    const target = (topics[0] as Topic).id
    try {
      useTopicStore.setState({ topics, activeTopicId: target })
    } catch {
      // Measured below either way.
    }
    const storeTimes: number[] = []
    const bareTimes: number[] = []
    // Alternate the two so that drift in the machine hits both alike; the first round warms up.
    // Each sample is a batch because some web views round their clock to whole milliseconds.
    let position = 0
    for (let round = 0; round <= rounds; round++) {
      const storeMs = timed(() => {
        for (let i = 0; i < batch; i++) {
          useTopicStore.getState().updateTopic(target, { lastPlaybackTime: ++position })
        }
      })
      const state = useTopicStore.getState()
      const bareMs = timed(() => {
        for (let i = 0; i < batch; i++) {
          storage.setItem(bareKey, storedText(state.topics, state.activeTopicId))
        }
      })
      if (round > 0) {
        storeTimes.push(storeMs / batch)
        bareTimes.push(bareMs / batch)
      }
    }
    const state = useTopicStore.getState()
    const text = storedText(state.topics, state.activeTopicId)
    writes.push({
      lectures: count,
      storedChars: text.length,
      fits: fitsNow(text),
      storeMs: median(storeTimes),
      bareMs: median(bareTimes),
    })
  }

  clearLibrary()
  let fitted = 0
  let storedChars = 0
  let refusedAtChars = 0
  let error = ''
  for (let i = 0; i < most; i++) {
    try {
      useTopicStore.getState().addTopic(makeLecture(i))
      fitted = i + 1
      storedChars = sink().library()?.length ?? 0
    } catch (refusal) {
      const state = useTopicStore.getState()
      refusedAtChars = storedText(state.topics, state.activeTopicId).length
      error = refusal instanceof Error ? `${refusal.name}: ${refusal.message}` : String(refusal)
      break
    }
  }
  clearLibrary()

  return {
    userAgent: navigator.userAgent,
    rounds,
    batch,
    lectureChars: one.length,
    lectureCjkChars: (one.match(/[\u3000-\u9fff\uff00-\uffef]/g) ?? []).length,
    writes,
    capacity: { lectures: fitted, storedChars, refusedAtChars, error },
  }
}
