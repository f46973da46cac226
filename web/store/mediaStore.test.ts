// @vitest-environment node
// Node's own Blob and File: a jsdom Blob cannot pass through structured cloning.
import 'fake-indexeddb/auto'
import { IDBFactory } from 'fake-indexeddb'
import { describe, expect, it, vi } from 'vitest'
import { getAudio, getVideo, removeAudio, removeVideo, saveAudio, saveVideo } from './mediaStore'

let sequence = 0
const freshKey = (prefix: string) => `${prefix}:topic-${++sequence}`

describe('mediaStore', () => {
  it('gives back a stored file as a blob with its size, type and bytes', async () => {
    const key = freshKey('video')
    const file = new File([new Uint8Array([0, 1, 2, 250, 255])], '第一讲.mp4', {
      type: 'video/mp4',
    })
    await saveVideo(key, file)
    const stored = await getVideo(key)

    expect(stored).toBeInstanceOf(Blob)
    expect(stored?.size).toBe(5)
    expect(stored?.type).toBe('video/mp4')
    expect([...new Uint8Array(await (stored as Blob).arrayBuffer())]).toEqual([0, 1, 2, 250, 255])
  })

  it.each([
    ['getVideo of a key never written', () => getVideo(freshKey('video'))],
    ['getAudio of a key never written', () => getAudio(freshKey('audio'))],
    [
      'getAudio after removeAudio',
      async () => {
        const key = freshKey('audio')
        await saveAudio(key, new Blob(['mp3'], { type: 'audio/mpeg' }))
        await removeAudio(key)
        return getAudio(key)
      },
    ],
  ])('gives null for %s', async (_case, read) => {
    expect(await read()).toBeNull()
  })

  it('removes a key that holds nothing without error', async () => {
    await expect(removeVideo(freshKey('video'))).resolves.toBeUndefined()
    await expect(removeAudio(freshKey('audio'))).resolves.toBeUndefined()
  })

  it('keeps the second of two writes under one key', async () => {
    const key = freshKey('audio')
    await saveAudio(key, new Blob(['first'], { type: 'audio/mpeg' }))
    await saveAudio(key, new Blob(['second one'], { type: 'audio/mpeg' }))
    expect(await (await getAudio(key))?.text()).toBe('second one')
  })

  it('keeps videos and audios apart under the same key', async () => {
    const key = freshKey('shared')
    await saveVideo(key, new Blob(['video']))
    expect(await getAudio(key)).toBeNull()
    await removeAudio(key)
    expect(await (await getVideo(key))?.text()).toBe('video')
  })

  it('lets overlapping writes to different keys all land', async () => {
    const keys = Array.from({ length: 6 }, () => freshKey('video'))
    await Promise.all(keys.map((key, i) => saveVideo(key, new Blob(['x'.repeat(i + 1)]))))
    const sizes = await Promise.all(keys.map(async (key) => (await getVideo(key))?.size))
    expect(sizes).toEqual([1, 2, 3, 4, 5, 6])
  })
})

describe('mediaStore database errors', () => {
  function openAt(factory: IDBFactory, version: number) {
    return new Promise<void>((resolve, reject) => {
      const request = factory.open('orvanta-media-storage', version)
      request.onsuccess = () => {
        request.result.close()
        resolve()
      }
      request.onerror = () => reject(request.error)
    })
  }

  it('rejects with the database error unchanged and reopens on the next call', async () => {
    const factory = new IDBFactory()
    await openAt(factory, 9)
    vi.stubGlobal('indexedDB', factory)
    vi.resetModules()
    const media = await import('./mediaStore')

    await expect(media.saveVideo('video:t', new Blob(['v']))).rejects.toMatchObject({
      name: 'VersionError',
    })
    await new Promise<void>((resolve) => {
      factory.deleteDatabase('orvanta-media-storage').onsuccess = () => resolve()
    })
    await media.saveVideo('video:t', new Blob(['v']))
    expect((await media.getVideo('video:t'))?.size).toBe(1)
    vi.unstubAllGlobals()
  })
})
