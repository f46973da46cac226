import 'fake-indexeddb/auto'
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest'
import { unloadWaitMs } from '../common/unloadVideo'
import { saveVideo } from '../store/mediaStore'
import { captureFrameAt, captureOutlineFrames, loadVideoForCapture } from './frameCapture'
import { parseOutlineTree } from './outlineTree'
import { installFakeMedia, FakeVideo } from '../testing/testVideo'
import { makeTopic } from '../testing/testTopic'

const topic = makeTopic({ videoFileId: 'video:topic-1' })

beforeAll(async () => {
  await saveVideo('video:topic-1', new Blob(['video'], { type: 'video/mp4' }))
})
const realSetTimeout = globalThis.setTimeout

/** Runs fake time forward until `promise` settles, letting the real database work in between. */
async function settleWithFakeTime<T>(promise: Promise<T>): Promise<T> {
  let settled = false
  const watched = promise.finally(() => (settled = true))
  while (!settled) {
    await new Promise((resolve) => realSetTimeout(resolve, 0))
    await vi.advanceTimersByTimeAsync(1000)
  }
  return watched
}

afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
})

const outline = JSON.stringify([
  {
    time: '00:00:30',
    title: '一',
    details: [{ content: '一点' }, { time: '00:00:10', content: '二点' }],
  },
  { time: '00:00:30', title: '同时', details: [] },
  { time: '00:xx:00', title: '坏', details: [] },
  { time: '-01:00', title: '负', details: [] },
])

describe('captureOutlineFrames', () => {
  it('captures each distinct time once in first-met order and shares the frame', async () => {
    const { videos, urls } = installFakeMedia({ width: 1280, height: 720 })
    const tree = parseOutlineTree(outline)
    const progress: [number, number][] = []

    const frames = await captureOutlineFrames(topic, tree, (done, total) =>
      progress.push([done, total]),
    )

    const video = videos[0]!
    expect(video.seeks).toEqual([30, 10])
    expect(progress).toEqual([
      [1, 2],
      [2, 2],
    ])
    const [first, point1, point2] = [tree[0]!, tree[0]!.children[0]!, tree[0]!.children[1]!]
    expect(frames.get(first.id)).toBe('data:image/jpeg;q=0.8;frame=30@0,0,1280x720')
    expect(frames.get(point1.id)).toBe(frames.get(first.id))
    expect(frames.get(tree[1]!.id)).toBe(frames.get(first.id))
    expect(frames.get(point2.id)).toBe('data:image/jpeg;q=0.8;frame=10@0,0,1280x720')
    expect(frames.has(tree[2]!.id)).toBe(false)
    expect(frames.has(tree[3]!.id)).toBe(false)
    expect({ muted: video.muted, crossOrigin: video.crossOrigin, src: video.src }).toEqual({
      muted: true,
      crossOrigin: 'anonymous',
      src: '',
    })
    expect(video.load).toHaveBeenCalled()
    expect(urls.revoked).toEqual(['blob:fake/1'])
  })

  it('keeps the other frames when one seek fails, and still reports every attempt', async () => {
    installFakeMedia({ seek: (seconds) => (seconds === 20 ? 'error' : 'ok') })
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined)
    const tree = parseOutlineTree('- [00:10] a\n- [00:20] b\n- [00:30] c')
    const progress: number[] = []

    const frames = await captureOutlineFrames(topic, tree, (done) => progress.push(done))

    expect([...frames.keys()]).toEqual([tree[0]!.id, tree[2]!.id])
    expect(progress).toEqual([1, 2, 3])
    expect(warn).toHaveBeenCalledWith('时间戳 20 抽帧失败:', new Error('视频跳转失败'))
  })

  it('counts a seek that never finishes as a failed frame and goes on', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    const { urls } = installFakeMedia({ seek: (seconds) => (seconds === 10 ? 'never' : 'ok') })
    vi.spyOn(console, 'warn').mockImplementation(() => undefined)
    const tree = parseOutlineTree('- [00:10] a\n- [00:20] b')
    const frames = await settleWithFakeTime(captureOutlineFrames(topic, tree))
    expect([...frames.keys()]).toEqual([tree[1]!.id])
    expect(urls.revoked).toHaveLength(1)
  })

  it('opens no video when no node has a usable time', async () => {
    const { videos } = installFakeMedia({})
    await expect(
      captureOutlineFrames(topic, parseOutlineTree('[{"time":"0x:00","title":"a"}]')),
    ).resolves.toEqual(new Map())
    expect(videos).toHaveLength(0)
  })

  it.each([
    ['no video id', makeTopic(), {}, '未找到视频 fileId'],
    ['no stored video', makeTopic({ videoFileId: 'video:missing' }), {}, '未找到视频文件'],
    ['a video that fails to load', topic, { load: 'error' as const }, '视频加载失败'],
  ])('fails with %s', async (_, subject, script, message) => {
    const { urls } = installFakeMedia(script)
    await expect(captureOutlineFrames(subject, parseOutlineTree('- [00:01] a'))).rejects.toThrow(
      message,
    )
    expect(urls.revoked).toHaveLength(urls.created)
  })

  it('gives up on a video whose first frame never loads, and unloads it once it may', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    const { videos, urls } = installFakeMedia({ load: 'never' })
    const loading = loadVideoForCapture('video:topic-1').catch((error: unknown) => error)
    expect(await settleWithFakeTime(loading)).toEqual(new Error('视频加载失败'))
    // Still reading its container: torn down now, it could lock the page in WebKitGTK.
    expect(videos[0]!.load).not.toHaveBeenCalled()
    expect(urls.revoked).toEqual([])
    vi.advanceTimersByTime(unloadWaitMs)
    expect(videos[0]!.load).toHaveBeenCalled()
    expect(urls.revoked).toEqual(['blob:fake/1'])
  })
})

describe('captureFrameAt', () => {
  it('removes its listeners after each capture', async () => {
    installFakeMedia({})
    const video = new FakeVideo({})
    const remove = vi.spyOn(video, 'removeEventListener')
    await captureFrameAt(video as unknown as HTMLVideoElement, 5)
    expect(remove.mock.calls.map(([name]) => name).sort()).toEqual(['error', 'seeked'])
  })

  it('refuses a source without pictures instead of returning an empty image', async () => {
    installFakeMedia({})
    const video = new FakeVideo({ width: 0, height: 0 })
    await expect(captureFrameAt(video as unknown as HTMLVideoElement, 5)).rejects.toThrow(
      '视频没有可截取的画面',
    )
  })
})
