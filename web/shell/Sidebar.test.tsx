import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { installMemoryStorage } from '../testing/testStorage'
import { layOutVirtualLists } from '../testing/listLayout'
import type { Topic } from '../store/types'
import type * as MediaImport from '../library/mediaImport'
import type * as MediaStore from '../store/mediaStore'

vi.mock('../store/mediaStore', async (importOriginal) => ({
  ...(await importOriginal<typeof MediaStore>()),
  removeVideo: vi.fn(),
  removeAudio: vi.fn(),
}))
vi.mock('../library/mediaImport', async (importOriginal) => ({
  ...(await importOriginal<typeof MediaImport>()),
  importMediaFile: vi.fn(),
}))

installMemoryStorage()
const { removeAudio, removeVideo } = await import('../store/mediaStore')
const { importMediaFile } = await import('../library/mediaImport')
const { useAppStore } = await import('../store/appStore')
const { useTopicStore } = await import('../store/topicStore')
const { Sidebar } = await import('./Sidebar')
const { UiKitProvider } = await import('./UiKitProvider')

function topic(id: string, title: string, extra: Partial<Topic> = {}): Topic {
  return {
    id,
    title,
    createdAt: 1,
    updatedAt: 1,
    videoDuration: 0,
    playbackRate: 1,
    lastPlaybackTime: 0,
    videoFileId: `video:${id}`,
    audioStatus: 'done',
    audioExtractProgress: 1,
    asrDebug: null,
    transcripts: [],
    outline: '',
    outlineStatus: 'done',
    outlineError: null,
    mindmap: { nodes: [], edges: [] },
    mindmapStatus: 'done',
    enhanceStatus: 'idle',
    enhanceProgress: null,
    notes: null,
    qaList: [],
    qaSessions: [],
    activeQASessionId: '',
    ...extra,
  }
}

function renderSidebar(topics: Topic[], activeTopicId: string | null = null) {
  useTopicStore.setState({ topics, activeTopicId })
  return render(
    <UiKitProvider>
      <Sidebar />
    </UiKitProvider>,
  )
}

const row = (id: string) => document.querySelector(`[data-topic-id="${id}"]`) as HTMLElement
const fileInput = () => document.querySelector('[data-import-input]') as HTMLInputElement

function deferred() {
  let resolve: () => void = () => undefined
  const promise = new Promise<void>((r) => (resolve = r))
  return { promise, resolve }
}

beforeEach(() => {
  layOutVirtualLists()
  useAppStore.setState({ isSidebarOpen: true, isShortcutPanelOpen: false })
  vi.mocked(removeVideo).mockResolvedValue()
  vi.mocked(removeAudio).mockResolvedValue()
})

afterEach(() => {
  cleanup()
  vi.resetAllMocks()
  vi.restoreAllMocks()
})

describe('Sidebar', () => {
  it('shows only the heading 近期学习 when there are no topics', () => {
    renderSidebar([])
    expect(screen.getByText('近期学习')).toBeTruthy()
    expect(document.querySelectorAll('[data-topic-id]')).toHaveLength(0)
  })

  it('lists topics in store order with their badges and selects a row on click', () => {
    renderSidebar([
      topic('b', '第二讲', { audioStatus: 'extracting', audioExtractProgress: 0.456 }),
      topic('a', '第一讲'),
    ])
    const rows = [...document.querySelectorAll('[data-topic-id]')]
    expect(rows.map((r) => r.getAttribute('data-topic-id'))).toEqual(['b', 'a'])
    expect(within(row('b')).getByText('提取音频中 (46%)')).toBeTruthy()
    expect(within(row('a')).getByText('已完成')).toBeTruthy()

    fireEvent.click(row('a'))
    expect(useTopicStore.getState().activeTopicId).toBe('a')
    expect(row('a').getAttribute('aria-current')).toBe('true')
  })

  it.each([
    ['the active topic', 'a', null],
    ['another topic', 'b', 'a'],
  ])('deletes %s with both blobs after confirmation', async (_case, id, activeAfter) => {
    renderSidebar([topic('a', '第一讲'), topic('b', '第二讲')], 'a')

    fireEvent.click(within(row(id)).getByRole('button', { name: '删除主题' }))
    expect(useTopicStore.getState().activeTopicId).toBe('a')
    const dialog = screen.getByRole('dialog')
    expect(
      within(dialog).getByText(`删除后无法恢复：${id === 'a' ? '第一讲' : '第二讲'}`),
    ).toBeTruthy()
    await act(async () => fireEvent.click(within(dialog).getByRole('button', { name: '确认删除' })))

    expect(removeVideo).toHaveBeenCalledExactlyOnceWith(`video:${id}`)
    expect(removeAudio).toHaveBeenCalledExactlyOnceWith(`audio:${id}`)
    expect(useTopicStore.getState().topics.map((t) => t.id)).toEqual(
      ['a', 'b'].filter((t) => t !== id),
    )
    expect(useTopicStore.getState().activeTopicId).toBe(activeAfter)
    expect(screen.queryByRole('dialog')).toBeNull()
  })

  it('removes only the audio blob of a topic whose video was already cleaned', async () => {
    renderSidebar([topic('a', '第一讲', { videoFileId: undefined })])
    fireEvent.click(within(row('a')).getByRole('button', { name: '删除主题' }))
    await act(async () => fireEvent.click(screen.getByRole('button', { name: '确认删除' })))

    expect(removeVideo).not.toHaveBeenCalled()
    expect(removeAudio).toHaveBeenCalledExactlyOnceWith('audio:a')
    expect(useTopicStore.getState().topics).toEqual([])
  })

  it('keeps the topic when 取消 is pressed, and the confirmation open when removal fails', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined)
    renderSidebar([topic('a', '第一讲')])
    fireEvent.click(within(row('a')).getByRole('button', { name: '删除主题' }))
    fireEvent.click(screen.getByRole('button', { name: '取消' }))
    expect(screen.queryByRole('dialog')).toBeNull()

    vi.mocked(removeAudio).mockRejectedValue(new DOMException('gone', 'UnknownError'))
    fireEvent.click(within(row('a')).getByRole('button', { name: '删除主题' }))
    await act(async () => fireEvent.click(screen.getByRole('button', { name: '确认删除' })))

    expect(removeVideo).toHaveBeenCalledWith('video:a')
    expect(useTopicStore.getState().topics).toHaveLength(1)
    expect(screen.getByRole('dialog')).toBeTruthy()
  })

  it('hands the picked file to the import and clears the input only when the import has ended', async () => {
    const run = deferred()
    vi.mocked(importMediaFile).mockReturnValue(run.promise)
    renderSidebar([])
    const input = fileInput()
    expect(input.accept).toBe('video/*')
    const cleared = vi.fn()
    Object.defineProperty(input, 'value', { configurable: true, get: () => 'x', set: cleared })
    const lecture = new File(['v'], '第三讲.mp4', { type: 'video/mp4' })

    fireEvent.change(input, { target: { files: [lecture, new File(['w'], 'other.mp4')] } })
    expect(importMediaFile).toHaveBeenCalledExactlyOnceWith(lecture, expect.any(Object))
    await act(async () => undefined)
    expect(cleared).not.toHaveBeenCalled()

    await act(async () => run.resolve())
    expect(cleared).toHaveBeenCalledWith('')
  })

  it('collapses to icons without the delete button and opens the shortcut help from the footer', () => {
    renderSidebar([topic('a', '第一讲')])
    fireEvent.click(screen.getByRole('button', { name: '快捷键说明' }))
    expect(useAppStore.getState().isShortcutPanelOpen).toBe(true)

    fireEvent.click(screen.getByRole('button', { name: '收起侧边栏' }))
    expect(useAppStore.getState().isSidebarOpen).toBe(false)
    const aside = document.querySelector('[data-sidebar]') as HTMLElement
    expect(aside.classList.contains('sidebar-collapsed')).toBe(true)
    expect(aside.classList.contains('w-64')).toBe(false)
    expect(within(row('a')).queryByRole('button', { name: '删除主题' })).toBeNull()

    fireEvent.click(screen.getByRole('button', { name: '展开侧边栏' }))
    expect(aside.classList.contains('w-64')).toBe(true)
  })

  it.each([
    ['a footer button', () => screen.getByRole('button', { name: '存储管理' }), '存储管理'],
    [
      'the import button',
      () => screen.getByRole('button', { name: '添加新视频主题' }),
      '添加新视频',
    ],
    ['a row', () => row('a'), '第一讲'],
  ])('names %s in a tooltip while the sidebar is collapsed', async (_, target, text) => {
    renderSidebar([topic('a', '第一讲')])
    fireEvent.click(screen.getByRole('button', { name: '收起侧边栏' }))
    fireEvent.mouseEnter(target())
    expect((await screen.findByRole('tooltip')).textContent).toBe(text)
  })
})
