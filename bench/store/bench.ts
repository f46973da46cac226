// Runs inside the browser or the real host's web view: the cost of one whole-library write
// through the topic store beside a bare stringify + setItem of the same text, and how many
// lectures fit before the storage quota refuses a write.
import { storageKeys } from '../../web/store/keys'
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
  return localStorage.getItem(key) === text
}

/** Runs the whole benchmark synchronously and reports the raw figures. */
export function runStoreBench(rounds = 15, batch = 5): StoreBenchReport {
  const lectures = Array.from({ length: 10 }, (_, i) => makeLecture(i))
  const one = JSON.stringify(lectures[0])
  const writes: WriteCost[] = []

  for (const count of [1, 5, 10]) {
    localStorage.clear()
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
          localStorage.setItem(key, storedText(state.topics, state.activeTopicId))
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

  localStorage.clear()
  useTopicStore.setState({ topics: [], activeTopicId: null })
  let fitted = 0
  let storedChars = 0
  let refusedAtChars = 0
  let error = ''
  for (let i = 0; i < 200; i++) {
    try {
      useTopicStore.getState().addTopic(makeLecture(i))
      fitted = i + 1
      storedChars = localStorage.getItem(key)?.length ?? 0
    } catch (refusal) {
      const state = useTopicStore.getState()
      refusedAtChars = storedText(state.topics, state.activeTopicId).length
      error = refusal instanceof Error ? `${refusal.name}: ${refusal.message}` : String(refusal)
      break
    }
  }
  localStorage.clear()
  useTopicStore.setState({ topics: [], activeTopicId: null })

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
