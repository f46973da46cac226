import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { makeTopic } from '../testing/testTopic'
import { installMemoryStorage } from '../testing/testStorage'

// jsdom's blobs cannot pass through IndexedDB's cloning: the media store is a map here, whose
// reads a test can hold back to order overlapping scans.
const blobs = new Map<string, Blob>()
let holdReads: ((key: string) => Promise<void> | undefined) | null = null
const failures = new Map<string, Error>()
async function access(key: string) {
  await holdReads?.(key)
  const failure = failures.get(key)
  if (failure) throw failure
}
vi.mock('../store/mediaStore', () => ({
  audioKey: (topicId: string) => `audio:${topicId}`,
  getVideo: async (key: string) => (await access(key), blobs.get(key) ?? null),
  getAudio: async (key: string) => (await access(key), blobs.get(key) ?? null),
  removeVideo: async (key: string) => (await access(key), void blobs.delete(key)),
  removeAudio: async (key: string) => (await access(key), void blobs.delete(key)),
}))

installMemoryStorage()
const { useTopicStore } = await import('../store/topicStore')
const { UiKitProvider } = await import('../shell/UiKitProvider')
const { StorageManagerDialog } = await import('./StorageManagerDialog')

const sized = (n: number) => new Blob([new Uint8Array(n)])

function renderDialog(open = true) {
  const onClose = vi.fn()
  const view = render(
    <UiKitProvider>
      <StorageManagerDialog open={open} onClose={onClose} />
    </UiKitProvider>,
  )
  const rerender = (next: boolean) =>
    view.rerender(
      <UiKitProvider>
        <StorageManagerDialog open={next} onClose={onClose} />
      </UiKitProvider>,
    )
  return { onClose, rerender }
}

const total = () => document.querySelector('[data-storage-total]')?.textContent
const rowIds = () =>
  [...document.querySelectorAll('[data-storage-row]')].map((row) =>
    row.getAttribute('data-storage-row'),
  )
const rowOf = (id: string) => document.querySelector(`[data-storage-row="${id}"]`) as HTMLElement

async function confirmIn(buttonInRow: string, id: string, confirm: string) {
  fireEvent.click(
    [...rowOf(id).querySelectorAll('button')].find(
      (b) => b.textContent === buttonInRow || b.getAttribute('aria-label') === buttonInRow,
    )!,
  )
  fireEvent.click(await screen.findByRole('button', { name: confirm }))
}

beforeEach(() => {
  blobs.clear()
  failures.clear()
  holdReads = null
  blobs.set('video:a', sized(2048))
  blobs.set('audio:a', sized(1024))
  blobs.set('video:b', sized(4096))
  useTopicStore.setState({
    topics: [
      makeTopic({ id: 'a', title: '第一讲', videoFileId: 'video:a', notes: '<p>n</p>' }),
      makeTopic({ id: 'b', title: '', videoFileId: 'video:b' }),
      makeTopic({ id: 'c', title: '无媒体' }),
    ],
    activeTopicId: 'b',
  })
})

afterEach(() => {
  cleanup()
  vi.restoreAllMocks()
})

describe('StorageManagerDialog', () => {
  it('shows 计算中... from the first frame, then every topic largest first with the total', async () => {
    renderDialog()
    expect(total()).toBe('计算中...')
    expect(screen.getByText('正在扫描本地存储空间...')).toBeTruthy()

    await waitFor(() => expect(total()).toBe('7 KB'))
    expect(rowIds()).toEqual(['b', 'a', 'c'])
    expect(rowOf('b').textContent).toContain('未命名主题')
    expect(rowOf('a').textContent).toContain('共计 3 KB')
    const cleanButton = (id: string) =>
      [...rowOf(id).querySelectorAll('button')].find((b) => b.textContent === '保留笔记并清理视频')
    expect(cleanButton('c')?.hasAttribute('disabled')).toBe(true)
    expect(cleanButton('a')?.hasAttribute('disabled')).toBe(false)
  })

  it('says there is nothing only when the library has no topics', async () => {
    useTopicStore.setState({ topics: [] })
    renderDialog()
    expect(await screen.findByText('当前没有占用空间的媒体文件')).toBeTruthy()
    expect(total()).toBe('0 B')
  })

  it('shows the scan that ends last when a change of the topic count starts another', async () => {
    const released: (() => void)[] = []
    // The first scan's first read waits until the second scan has ended.
    holdReads = (key) =>
      key === 'video:a' && released.length === 0
        ? new Promise<void>((resolve) => released.push(resolve))
        : undefined
    renderDialog()
    await waitFor(() => expect(released).toHaveLength(1))
    holdReads = null
    act(() => useTopicStore.getState().deleteTopic('b'))
    await waitFor(() => expect(rowIds()).toEqual(['a', 'c']))

    // The first scan still walks the three topics it began with; it ends last and stays.
    await act(async () => released[0]!())
    await waitFor(() => expect(rowIds()).toEqual(['b', 'a', 'c']))
  })

  it('drops a scan that ends after the dialog closed, and rescans on the next opening', async () => {
    let release: () => void = () => undefined
    holdReads = (key) =>
      key === 'video:a' ? new Promise<void>((resolve) => (release = resolve)) : undefined
    const { rerender } = renderDialog()
    rerender(false)
    expect(document.querySelector('[data-storage-manager]')).toBeNull()
    holdReads = null
    rerender(true)
    expect(total()).toBe('计算中...')
    await waitFor(() => expect(total()).toBe('7 KB'))
    blobs.delete('video:b')
    await act(async () => release())
    expect(total()).toBe('7 KB')
  })

  it('cleans a topic after its confirmation, keeps the course and rescans', async () => {
    renderDialog()
    await waitFor(() => expect(total()).toBe('7 KB'))
    await confirmIn('保留笔记并清理视频', 'a', '确认清理')

    expect(await screen.findByText('已清理 "第一讲" 的媒体缓存')).toBeTruthy()
    await waitFor(() => expect(total()).toBe('4 KB'))
    const topic = useTopicStore.getState().topics.find((t) => t.id === 'a')
    expect(topic).not.toHaveProperty('videoFileId')
    expect(topic?.notes).toBe('<p>n</p>')
    expect(blobs.has('audio:a')).toBe(false)
  })

  it('reports a failed clean, keeps what was done and does not rescan', async () => {
    renderDialog()
    await waitFor(() => expect(total()).toBe('7 KB'))
    const log = vi.spyOn(console, 'error').mockImplementation(() => undefined)
    failures.set('audio:a', new Error('disk gone'))
    let reads = 0
    holdReads = () => void (reads += 1)

    await confirmIn('保留笔记并清理视频', 'a', '确认清理')

    expect(await screen.findByText('清理媒体缓存失败')).toBeTruthy()
    expect(log).toHaveBeenCalled()
    expect(blobs.has('video:a')).toBe(false)
    expect(useTopicStore.getState().topics.find((t) => t.id === 'a')).not.toHaveProperty(
      'videoFileId',
    )
    // The video removal and the failed audio removal: no size read followed.
    expect(reads).toBe(2)
    expect(total()).toBe('7 KB')
  })

  it('deletes the active topic with its media after its confirmation', async () => {
    renderDialog()
    await waitFor(() => expect(total()).toBe('7 KB'))
    await confirmIn('彻底删除主题', 'b', '删除')

    expect(await screen.findByText('已删除主题 "未命名主题"')).toBeTruthy()
    await waitFor(() => expect(rowIds()).toEqual(['a', 'c']))
    expect(total()).toBe('3 KB')
    expect(useTopicStore.getState().activeTopicId).toBeNull()
    expect(blobs.has('video:b')).toBe(false)
  })

  it('reports a failed deletion and keeps the topic', async () => {
    renderDialog()
    await waitFor(() => expect(total()).toBe('7 KB'))
    vi.spyOn(console, 'error').mockImplementation(() => undefined)
    failures.set('audio:c', new Error('locked'))
    await confirmIn('彻底删除主题', 'c', '删除')

    expect(await screen.findByText('删除主题失败')).toBeTruthy()
    expect(useTopicStore.getState().topics.map((t) => t.id)).toEqual(['a', 'b', 'c'])
  })
})
