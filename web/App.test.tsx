import { act, cleanup, fireEvent, render, screen } from '@testing-library/react'
import { StrictMode } from 'react'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { HostEvent } from './host/bridge'
import type { DragDropEvent } from './host/drops'
import type * as MediaStore from './store/mediaStore'
import { installMemoryStorage } from './testing/testStorage'

// The real import road up to extraction, which never ends here.
vi.mock('./transcription/ffmpeg', () => ({ extractAudio: vi.fn(() => new Promise(() => {})) }))
vi.mock('./transcription/asrRun', () => ({ transcribeAudio: vi.fn(), resumeAsrTask: vi.fn() }))
vi.mock('./course/orchestration', () => ({
  generateOutlineAndMindmap: vi.fn(),
  isTopicBusy: () => false,
}))
vi.mock('./course/asrResult', () => ({ applyAsrResult: vi.fn() }))
vi.mock('./store/mediaStore', async (importOriginal) => ({
  ...(await importOriginal<typeof MediaStore>()),
  getVideo: vi.fn(async () => null),
  getAudio: vi.fn(async () => null),
  saveVideo: vi.fn(async () => undefined),
  saveAudio: vi.fn(async () => undefined),
  removeVideo: vi.fn(async () => undefined),
  removeAudio: vi.fn(async () => undefined),
}))

installMemoryStorage()
const { extractAudio } = await import('./transcription/ffmpeg')
const { useTopicStore } = await import('./store/topicStore')
const { App } = await import('./App')
const { UiKitProvider } = await import('./shell/UiKitProvider')

const refusal = '仅支持导入视频或音频文件'
const overlayShown = () => screen.queryByText('松开鼠标添加新主题') !== null
const root = () => document.querySelector('[data-orvanta-root]') as HTMLElement
const titles = () => useTopicStore.getState().topics.map((t) => t.title)

function renderApp() {
  return render(
    <StrictMode>
      <UiKitProvider>
        <App />
      </UiKitProvider>
    </StrictMode>,
  )
}

/** A host bridge whose window drops the test fires by hand. */
function fakeHost({ listenGate }: { listenGate?: Promise<void> } = {}) {
  const handlers = new Set<(event: HostEvent<DragDropEvent>) => void>()
  const invoke = vi.fn(async (name: string) => {
    throw `Command ${name} not found`
  })
  const listen = vi.fn(
    async (event: string, handler: (event: HostEvent<DragDropEvent>) => void) => {
      expect(event).toBe('orvanta://drag-drop')
      await listenGate
      handlers.add(handler)
      return () => void handlers.delete(handler)
    },
  )
  vi.stubGlobal('__ORVANTA_HOST__', { invoke, listen })
  const emit = (payload: DragDropEvent) =>
    act(async () => {
      for (const handler of handlers) handler({ payload })
    })
  return { handlers, invoke, listen, emit }
}

beforeEach(() => {
  useTopicStore.setState({ topics: [], activeTopicId: null })
})

afterEach(() => {
  cleanup()
  vi.unstubAllGlobals()
  vi.clearAllMocks()
  vi.restoreAllMocks()
})

describe('App in a plain browser', () => {
  it.each([
    ['a file drag shows', ['Files'], true],
    ['a text drag never shows', ['text/plain'], false],
  ])('%s the drop overlay', (_case, types, shown) => {
    renderApp()
    fireEvent.dragOver(root(), { dataTransfer: { types, files: [] } })
    expect(overlayShown()).toBe(shown)
  })

  it('keeps the overlay while the drag moves over a child and clears it on leaving the root', () => {
    renderApp()
    fireEvent.dragOver(root(), { dataTransfer: { types: ['Files'], files: [] } })
    fireEvent.dragLeave(document.querySelector('[data-sidebar]') as HTMLElement)
    expect(overlayShown()).toBe(true)
    expect(screen.getByText('支持拖拽导入视频 (mp4/webm) 或音频 (mp3/wav) 文件')).toBeTruthy()
    fireEvent.dragLeave(root())
    expect(overlayShown()).toBe(false)
  })

  it('imports only the first of three dropped files', async () => {
    renderApp()
    const files = ['第一讲.mp4', '第二讲.mp4', '第三讲.mp4'].map(
      (name) => new File(['v'], name, { type: 'video/mp4' }),
    )
    fireEvent.dragOver(root(), { dataTransfer: { types: ['Files'], files } })
    await act(async () => fireEvent.drop(root(), { dataTransfer: { types: ['Files'], files } }))
    expect(overlayShown()).toBe(false)
    expect(titles()).toEqual(['第一讲'])
    expect(extractAudio).toHaveBeenCalledExactlyOnceWith(files[0], expect.any(Function))
  })

  it('refuses a dropped text file with the toast', async () => {
    renderApp()
    const note = new File(['x'], 'notes.txt', { type: 'text/plain' })
    fireEvent.drop(root(), { dataTransfer: { types: ['Files'], files: [note] } })
    expect(await screen.findByText(refusal)).toBeTruthy()
    expect(titles()).toEqual([])
  })
})

describe('App inside the host', () => {
  it('holds exactly one drop subscription while shown and none after', async () => {
    const host = fakeHost()
    const view = renderApp()
    await act(async () => undefined)
    expect(host.handlers.size).toBe(1)
    view.unmount()
    expect(host.handlers.size).toBe(0)
  })

  it('ends at once a subscription that completes after the view went away', async () => {
    let open: () => void = () => undefined
    const host = fakeHost({ listenGate: new Promise<void>((r) => (open = r)) })
    const view = renderApp()
    view.unmount()
    await act(async () => open())
    expect(host.listen).toHaveBeenCalled()
    expect(host.handlers.size).toBe(0)
  })

  it('shows the overlay on enter and over, hides it on leave, and ignores browser drags', async () => {
    const host = fakeHost()
    renderApp()
    await act(async () => undefined)
    fireEvent.dragOver(root(), { dataTransfer: { types: ['Files'], files: [] } })
    expect(overlayShown()).toBe(false)
    await host.emit({ type: 'enter', paths: ['/home/u/a.mp4'] })
    expect(overlayShown()).toBe(true)
    await host.emit({ type: 'leave' })
    expect(overlayShown()).toBe(false)
    await host.emit({ type: 'over' })
    expect(overlayShown()).toBe(true)
  })

  // What WebKit does on a real drop: the catcher input gets the dropped files and a change event.
  function dropOnCatcher(files: File[]) {
    const catcher = document.querySelector('[data-drop-catcher]') as HTMLInputElement
    Object.defineProperty(catcher, 'files', { value: files })
    fireEvent.change(catcher)
  }
  const catcherShown = () => document.querySelector('[data-drop-catcher]') !== null

  it('imports the file dropped for the first path, with its name and the type of its path', async () => {
    const host = fakeHost()
    renderApp()
    await act(async () => undefined)
    const paths = ['/home/u/课程/LECTURE.MP4', '/home/u/other.mp4']
    await host.emit({ type: 'enter', paths })
    expect(catcherShown()).toBe(true)
    const dropped = new File([new Uint8Array([0, 0, 0, 24, 102])], 'LECTURE.MP4')
    dropOnCatcher([dropped, new File(['x'], 'other.mp4')])
    await host.emit({ type: 'drop', paths })

    await vi.waitFor(() => expect(extractAudio).toHaveBeenCalled())
    const file = vi.mocked(extractAudio).mock.calls[0]?.[0] as File
    expect([file.name, file.type, file.size]).toEqual(['LECTURE.MP4', 'video/mp4', 5])
    expect([...new Uint8Array(await file.arrayBuffer())]).toEqual([0, 0, 0, 24, 102])
    expect(host.invoke).not.toHaveBeenCalled()
    expect(titles()).toEqual(['LECTURE'])
    expect(overlayShown()).toBe(false)
    expect(catcherShown()).toBe(false)
  })

  it.each([
    ['as WebKit made it when it has the type of its path', 'video/mp4', true],
    ['wrapped with the type of its path otherwise', 'video/quicktime', false],
  ])('hands the dropped file on %s, with its modification time', async (_case, type, same) => {
    const host = fakeHost()
    renderApp()
    await act(async () => undefined)
    const paths = ['/home/u/lecture.mp4']
    await host.emit({ type: 'enter', paths })
    const dropped = new File(['v'], 'lecture.mp4', { type, lastModified: 1_700_000_000_000 })
    dropOnCatcher([dropped])
    await host.emit({ type: 'drop', paths })

    await vi.waitFor(() => expect(extractAudio).toHaveBeenCalled())
    const file = vi.mocked(extractAudio).mock.calls[0]?.[0] as File
    expect(file === dropped).toBe(same)
    expect([file.name, file.type, file.lastModified]).toEqual([
      'lecture.mp4',
      'video/mp4',
      1_700_000_000_000,
    ])
  })

  it('takes the catcher away when the drag leaves', async () => {
    const host = fakeHost()
    renderApp()
    await act(async () => undefined)
    await host.emit({ type: 'enter', paths: ['/home/u/a.mp4'] })
    await host.emit({ type: 'over' })
    expect(document.querySelectorAll('[data-drop-catcher]')).toHaveLength(1)
    await host.emit({ type: 'leave' })
    expect(catcherShown()).toBe(false)
  })

  it.each(['/home/u/notes.txt', '/home/u/lecture.mkv'])(
    'refuses %s with the toast without waiting for it',
    async (path) => {
      const host = fakeHost()
      renderApp()
      await act(async () => undefined)
      await host.emit({ type: 'enter', paths: [path] })
      await host.emit({ type: 'drop', paths: [path] })
      expect(await screen.findByText(refusal)).toBeTruthy()
      expect(titles()).toEqual([])
      expect(catcherShown()).toBe(false)
    },
  )

  it.each([
    ['no file reached the page', () => undefined],
    ['the file was gone by the drop', () => dropOnCatcher([new File([], 'a.mp4')])],
  ])('shows the failure toast and creates nothing when %s', async (_case, deliver) => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined)
    const host = fakeHost()
    renderApp()
    await act(async () => undefined)
    // Without an enter there is no catcher: nothing can arrive.
    if (_case !== 'no file reached the page')
      await host.emit({ type: 'enter', paths: ['/u/a.mp4'] })
    deliver()
    await host.emit({ type: 'drop', paths: ['/u/a.mp4'] })
    expect(await screen.findByText('无法读取拖入的文件')).toBeTruthy()
    expect(error).toHaveBeenCalledWith('Failed to read the dropped file:', expect.any(Error))
    expect(titles()).toEqual([])
  })
})
