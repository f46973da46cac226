// Runs inside the real host's page: the page-thread cost of one library change through the topic
// store on the host's storage, split into serialisation and the storage call, beside a plain
// JSON.stringify + setItem of the same state into the host's storage and into WebKit's
// localStorage (where it still fits); the start-up read of a stored library; a large video blob
// through the media store.
import { makeLecture } from '../store/lecture'
import { storageKeys } from '../../web/store/keys'
import { createLibraryStorage, readLibraryText } from '../../web/store/libraryStorage'
import { stringifyLibrary } from '../../web/store/libraryText'
import { getVideo, saveVideo } from '../../web/store/mediaStore'
import { topicStoreVersion } from '../../web/store/topicMigrations'
import { repairLibrary } from '../../web/store/topicRepair'
import { useTopicStore } from '../../web/store/topicStore'
import type { Topic } from '../../web/store/types'

const key = storageKeys.topicStore
// The bare sides' own key, so they never overwrite the store's library.
const bareKey = 'orvanta-bench-bare'

interface HostStorage {
  getItem: (key: string) => string | null
  setItem: (key: string, value: string) => void
  removeItem: (key: string) => void
}

function hostStorage(): HostStorage {
  const storage = (window as { __ORVANTA_STORAGE__?: HostStorage }).__ORVANTA_STORAGE__
  if (!storage) throw new Error('not inside the host: no __ORVANTA_STORAGE__')
  return storage
}

export interface ChangeCost {
  lectures: number
  /** Length of the stored text in UTF-16 code units. */
  storedChars: number
  /** updateTopic through the store: projection, serialisation and the storage call. */
  storeMs: number
  /** The store's serialisation of one changed topic's library. */
  serialiseMs: number
  /** The host storage's setItem of the whole library text. */
  setItemMs: number
  /** Encoding the same text as UTF-8: what handing it over as converted text would cost. */
  utf8Ms: number
  /** JSON.stringify of the whole state + the host storage's setItem. */
  plainHostMs: number
  /** JSON.stringify + localStorage.setItem, or null where localStorage refuses the text. */
  plainLocalStorageMs: number | null
}

export interface LibraryReport {
  userAgent: string
  rounds: number
  batch: number
  lectureChars: number
  changes: ChangeCost[]
}

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b)
  const middle = Math.floor(sorted.length / 2)
  return sorted.length % 2
    ? (sorted[middle] as number)
    : ((sorted[middle - 1] as number) + (sorted[middle] as number)) / 2
}

// Some web views round their clock to whole milliseconds: each sample is a batch.
function perCall(batch: number, run: (i: number) => void): number {
  const start = performance.now()
  for (let i = 0; i < batch; i++) run(i)
  return (performance.now() - start) / batch
}

const plainText = (topics: Topic[], activeTopicId: string | null) =>
  JSON.stringify({ state: { topics, activeTopicId }, version: topicStoreVersion })

function localStorageFits(text: string): boolean {
  try {
    localStorage.setItem(key, text)
    return true
  } catch {
    return false
  } finally {
    localStorage.removeItem(key)
  }
}

/** Fills the library with `counts` lectures in turn and times changes of one topic. */
export function runLibraryBench(counts: number[], rounds = 9, batch = 5): LibraryReport {
  const storage = hostStorage()
  const most = Math.max(...counts)
  const lectures = Array.from({ length: most }, (_, i) => makeLecture(i))
  const changes: ChangeCost[] = []
  let position = 0
  for (const count of counts) {
    const topics = lectures.slice(0, count)
    const target = (topics[0] as Topic).id
    localStorage.clear()
    useTopicStore.setState({ topics, activeTopicId: target })
    const fits = localStorageFits(plainText(topics, target))
    const samples = {
      store: [],
      serialise: [],
      setItem: [],
      utf8: [],
      plainHost: [],
      plainLocal: [],
    } as {
      [K in 'store' | 'serialise' | 'setItem' | 'utf8' | 'plainHost' | 'plainLocal']: number[]
    }
    const encoder = new TextEncoder()
    // Alternated so that drift in the machine hits all alike; round 0 warms up.
    for (let round = 0; round <= rounds; round++) {
      const store = perCall(batch, () =>
        useTopicStore.getState().updateTopic(target, { lastPlaybackTime: ++position }),
      )
      const state = useTopicStore.getState()
      const serialise = perCall(batch, () => {
        const changed = state.topics.map((t, i) => (i === 0 ? { ...t } : t))
        stringifyLibrary({
          state: { topics: changed, activeTopicId: state.activeTopicId },
          version: topicStoreVersion,
        })
      })
      const text = stringifyLibrary({
        state: { topics: state.topics, activeTopicId: state.activeTopicId },
        version: topicStoreVersion,
      })
      // Far below the clock's step: many calls per sample.
      const setItem = perCall(batch * 20, () => storage.setItem(bareKey, text))
      const utf8 = perCall(batch, () => encoder.encode(text))
      const plainHost = perCall(batch, () =>
        storage.setItem(bareKey, plainText(state.topics, state.activeTopicId)),
      )
      const plainLocal = fits
        ? perCall(batch, () =>
            localStorage.setItem(key, plainText(state.topics, state.activeTopicId)),
          )
        : NaN
      if (round === 0) continue
      samples.store.push(store)
      samples.serialise.push(serialise)
      samples.setItem.push(setItem)
      samples.utf8.push(utf8)
      samples.plainHost.push(plainHost)
      samples.plainLocal.push(plainLocal)
    }
    localStorage.clear()
    storage.removeItem(bareKey)
    changes.push({
      lectures: count,
      storedChars: readLibraryText(storage)?.length ?? 0,
      storeMs: median(samples.store),
      serialiseMs: median(samples.serialise),
      setItemMs: median(samples.setItem),
      utf8Ms: median(samples.utf8),
      plainHostMs: median(samples.plainHost),
      plainLocalStorageMs: fits ? median(samples.plainLocal) : null,
    })
  }
  return {
    userAgent: navigator.userAgent,
    rounds,
    batch,
    lectureChars: JSON.stringify(lectures[0]).length,
    changes,
  }
}

export interface ReadReport {
  storedChars: number
  topics: number
  /** Per round: the storage's getItem calls. */
  getItemMs: number[]
  /** Per round: parsing the index and the entries. */
  parseMs: number[]
  /** Per round: the store's repair pass over what was read. */
  repairMs: number[]
  /** Per round: JSON.parse of the same text already in memory, what any storage has to pay. */
  parseOnlyMs: number[]
}

/**
 * The store's start-up read as the topic store does it (the index, each entry, each parsed, then
 * the repair pass), split into the storage's calls, the parsing and the repair, beside one
 * JSON.parse of the same text in memory; `rounds` times, the reference alternated with it.
 */
export function readLibrary(rounds = 9): ReadReport {
  const storage = hostStorage()
  const text = readLibraryText(storage) ?? ''
  const report: ReadReport = {
    storedChars: text.length,
    topics: 0,
    getItemMs: [],
    parseMs: [],
    repairMs: [],
    parseOnlyMs: [],
  }
  for (let round = 0; round < rounds; round++) {
    let getItemMs = 0
    const timed: HostStorage = {
      ...storage,
      getItem: (name) => {
        const start = performance.now()
        const value = storage.getItem(name)
        getItemMs += performance.now() - start
        return value
      },
    }
    const start = performance.now()
    const loaded = createLibraryStorage(timed).getItem(key) as { state: unknown } | null
    const readAt = performance.now()
    const repaired = repairLibrary(loaded?.state, () => 'bench')
    const repairedAt = performance.now()
    JSON.parse(text)
    const parsedAt = performance.now()
    report.topics = repaired.topics.length
    report.getItemMs.push(getItemMs)
    report.parseMs.push(readAt - start - getItemMs)
    report.repairMs.push(repairedAt - readAt)
    report.parseOnlyMs.push(parsedAt - repairedAt)
  }
  return report
}

export interface BlobReport {
  size: number
  type: string
  readSize: number
  readType: string
  saveMs: number
  getMs: number
}

/** Stores the file chosen in `input` through the media store and reads it back. */
export async function storeVideo(input: HTMLInputElement): Promise<BlobReport> {
  const file = input.files?.[0]
  if (!file) throw new Error('no file chosen')
  const start = performance.now()
  await saveVideo('video:bench', file)
  const saved = performance.now()
  const back = await getVideo('video:bench')
  const got = performance.now()
  return {
    size: file.size,
    type: file.type,
    readSize: back?.size ?? -1,
    readType: back?.type ?? '',
    saveMs: saved - start,
    getMs: got - saved,
  }
}
