// @vitest-environment node
// Node's own Blob: a jsdom Blob cannot pass through the media database's structured cloning.
import 'fake-indexeddb/auto'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { makeTopic } from '../testing/testTopic'
import { installMemoryStorage } from '../testing/testStorage'
import type { Topic } from '../store/types'
import type { MediaAccess } from './storageUsage'

installMemoryStorage()
const media = await import('../store/mediaStore')
const { useTopicStore } = await import('../store/topicStore')
const { cleanTopicMedia, scanStorage } = await import('./storageUsage')
const { deleteTopicWithMedia } = await import('./deleteTopic')

const bytes = (n: number) => new Blob([new Uint8Array(n)])

// The real media store, with the reads it performs recorded and chosen calls made to fail.
function recordingMedia(fail: Partial<Record<keyof MediaAccess, string>> = {}) {
  const reads: string[] = []
  let inFlight = 0
  let overlapped = false
  const guard =
    <A extends unknown[], R>(name: keyof MediaAccess, call: (...args: A) => Promise<R>) =>
    async (...args: A): Promise<R> => {
      const key = String(args[0])
      if (name.startsWith('get')) reads.push(key)
      if (fail[name] === key) throw new Error(`${name} failed`)
      inFlight += 1
      if (inFlight > 1) overlapped = true
      try {
        // A turn of the event loop inside each read, so that overlapping reads would show.
        await new Promise((resolve) => setTimeout(resolve, 0))
        return await call(...args)
      } finally {
        inFlight -= 1
      }
    }
  const access: MediaAccess = {
    getVideo: guard('getVideo', media.getVideo),
    getAudio: guard('getAudio', media.getAudio),
    removeVideo: guard('removeVideo', media.removeVideo),
    removeAudio: guard('removeAudio', media.removeAudio),
  }
  return { access, reads, overlapped: () => overlapped }
}

let sequence = 0
async function topicWith(video: number | null, audio: number | null, extra: Partial<Topic> = {}) {
  const id = `t${++sequence}`
  const topic = makeTopic({ id, title: `主题 ${id}`, ...extra })
  if (video !== null) {
    topic.videoFileId = `video:${id}`
    await media.saveVideo(topic.videoFileId, bytes(video))
  }
  if (audio !== null) await media.saveAudio(`audio:${id}`, bytes(audio))
  return topic
}

beforeEach(() => {
  useTopicStore.setState({ topics: [], activeTopicId: null })
})
afterEach(() => {
  vi.restoreAllMocks()
})

describe('scanStorage', () => {
  it('reads every blob one after another in store order and sorts largest first, ties kept', async () => {
    const small = await topicWith(10, null)
    const tieA = await topicWith(100, 20)
    const none = await topicWith(null, null, { title: '' })
    const tieB = await topicWith(null, 120)
    const big = await topicWith(5000, 1)
    const recorder = recordingMedia()

    const scan = await scanStorage([small, tieA, none, tieB, big], recorder.access)

    expect(recorder.reads).toEqual([
      `video:${small.id}`,
      `audio:${small.id}`,
      `video:${tieA.id}`,
      `audio:${tieA.id}`,
      `audio:${none.id}`,
      `audio:${tieB.id}`,
      `video:${big.id}`,
      `audio:${big.id}`,
    ])
    expect(recorder.overlapped()).toBe(false)
    expect(scan.rows.map((row) => row.id)).toEqual([big.id, tieA.id, tieB.id, small.id, none.id])
    expect(scan.total).toBe(10 + 120 + 120 + 5001)
    expect(scan.rows.find((row) => row.id === none.id)).toEqual({
      id: none.id,
      title: '未命名主题',
      videoSize: 0,
      audioSize: 0,
      totalSize: 0,
    })
    expect(scan.rows.find((row) => row.id === small.id)?.audioFileId).toBeUndefined()
    const audioOnly = scan.rows.find((row) => row.id === tieB.id)
    expect(audioOnly?.audioFileId).toBe(`audio:${tieB.id}`)
    expect(audioOnly).not.toHaveProperty('videoFileId')
  })

  it('counts a failed or missing read as 0, logs the failure and goes on', async () => {
    const failing = await topicWith(300, 40)
    const missing = await topicWith(null, null, { videoFileId: 'video:gone' })
    const after = await topicWith(7, 8)
    const log = vi.spyOn(console, 'error').mockImplementation(() => undefined)
    const recorder = recordingMedia({ getVideo: `video:${failing.id}` })

    const scan = await scanStorage([failing, missing, after], recorder.access)

    expect(scan.rows.map((row) => [row.id, row.videoSize, row.audioSize])).toEqual([
      [failing.id, 0, 40],
      [after.id, 7, 8],
      [missing.id, 0, 0],
    ])
    expect(log).toHaveBeenCalledOnce()
    expect(log.mock.calls[0]?.[0]).toBe(`Failed to get video size for topic ${failing.id}`)
    expect(String(log.mock.calls[0]?.[1])).toContain('getVideo failed')
  })
})

describe('cleanTopicMedia', () => {
  it('removes the video and clears its key, keeping the course, and then the audio', async () => {
    const topic = await topicWith(50, 60, { notes: '<p>kept</p>', outline: '[]' })
    useTopicStore.setState({ topics: [topic] })
    const [row] = (await scanStorage([topic])).rows

    await cleanTopicMedia(row!)

    expect(await media.getVideo(`video:${topic.id}`)).toBeNull()
    expect(await media.getAudio(`audio:${topic.id}`)).toBeNull()
    const stored = useTopicStore.getState().topics[0]
    expect(stored).not.toHaveProperty('videoFileId')
    expect(stored).toMatchObject({ notes: '<p>kept</p>', outline: '[]' })
  })

  it('keeps the steps done before a failing audio removal and rejects', async () => {
    const topic = await topicWith(50, 60)
    useTopicStore.setState({ topics: [topic] })
    const [row] = (await scanStorage([topic])).rows
    const recorder = recordingMedia({ removeAudio: `audio:${topic.id}` })

    await expect(cleanTopicMedia(row!, recorder.access)).rejects.toThrow('removeAudio failed')

    expect(await media.getVideo(`video:${topic.id}`)).toBeNull()
    expect(useTopicStore.getState().topics[0]).not.toHaveProperty('videoFileId')
    expect((await media.getAudio(`audio:${topic.id}`))?.size).toBe(60)
  })

  it('cleans a topic whose audio is missing by removing only its video', async () => {
    const topic = await topicWith(50, null)
    useTopicStore.setState({ topics: [topic] })
    const [row] = (await scanStorage([topic])).rows
    const recorder = recordingMedia()

    await cleanTopicMedia(row!, recorder.access)

    expect(await media.getVideo(`video:${topic.id}`)).toBeNull()
    expect(useTopicStore.getState().topics[0]).not.toHaveProperty('videoFileId')
  })
})

describe('deleteTopicWithMedia, as the storage manager deletes a row', () => {
  it('removes the audio even when the scan found none, then the topic, closing it', async () => {
    const topic = await topicWith(10, null)
    const other = await topicWith(null, null)
    useTopicStore.setState({ topics: [topic, other], activeTopicId: topic.id })
    const [row] = (await scanStorage([topic])).rows
    // Audio saved after the scan (an import still running) goes too.
    await media.saveAudio(`audio:${topic.id}`, bytes(5))
    const removeAudio = vi.fn(media.removeAudio)

    await deleteTopicWithMedia(row!.id, row!.videoFileId, { ...media, removeAudio })

    expect(removeAudio).toHaveBeenCalledWith(`audio:${topic.id}`)
    expect(await media.getAudio(`audio:${topic.id}`)).toBeNull()
    expect(await media.getVideo(`video:${topic.id}`)).toBeNull()
    expect(useTopicStore.getState().topics.map((t) => t.id)).toEqual([other.id])
    expect(useTopicStore.getState().activeTopicId).toBeNull()
  })

  it('keeps the topic when removing its media fails', async () => {
    const topic = await topicWith(10, 10)
    useTopicStore.setState({ topics: [topic], activeTopicId: topic.id })
    const recorder = recordingMedia({ removeAudio: `audio:${topic.id}` })

    await expect(
      deleteTopicWithMedia(topic.id, topic.videoFileId, recorder.access),
    ).rejects.toThrow()

    expect(await media.getVideo(`video:${topic.id}`)).toBeNull()
    expect(useTopicStore.getState().topics).toHaveLength(1)
    expect(useTopicStore.getState().activeTopicId).toBe(topic.id)
  })
})
