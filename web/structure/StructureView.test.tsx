import { act, cleanup, fireEvent, render, screen } from '@testing-library/react'
import { createRef } from 'react'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { makeSegments, makeTopic } from '../testing/testTopic'
import { installMemoryStorage } from '../testing/testStorage'
import type { Topic } from '../store/types'
import type * as Orchestration from '../course/orchestration'
import type { StructureViewHandle } from './StructureView'

// The runs call the model and the media store; here only their start is seen.
const runs = vi.hoisted(() => ({
  regenerateOutline: vi.fn(async () => {}),
  regenerateMindmap: vi.fn(async () => {}),
  enhanceOutline: vi.fn(async () => {}),
}))
vi.mock('../course/orchestration', async (real) => ({
  ...(await real<typeof Orchestration>()),
  ...runs,
}))

installMemoryStorage()
const { useTopicStore } = await import('../store/topicStore')
const { useAppStore } = await import('../store/appStore')
const { StructureView } = await import('./StructureView')

const transcripts = makeSegments(['一', '二'])
const outline = JSON.stringify([{ time: '00:00:01', title: '章', details: [] }])

function show(overrides: Partial<Topic>) {
  useTopicStore.setState({
    topics: [
      makeTopic({
        transcripts,
        outline,
        outlineStatus: 'done',
        videoFileId: 'video:topic-1',
        ...overrides,
      }),
    ],
    activeTopicId: 'topic-1',
  })
  const ref = createRef<StructureViewHandle>()
  render(<StructureView ref={ref} />)
  return ref
}

const face = (name: string) => document.querySelector(`[data-face="${name}"]`) as HTMLElement
const button = (name: string, text: string) =>
  [...face(name).querySelectorAll('button')].find((b) => b.textContent?.includes(text))!
const angle = () =>
  (document.querySelector('.cube') as HTMLElement).style.getPropertyValue('--rotate-y')

beforeEach(() => vi.clearAllMocks())
afterEach(cleanup)

describe('StructureView', () => {
  it('asks for a transcript first', () => {
    show({ transcripts: [] })
    expect(screen.getByText('请先完成视频转写，再生成结构与导图')).toBeTruthy()
    expect(document.querySelector('.cube')).toBeNull()
    expect(screen.getAllByRole('button').map((b) => b.textContent)).toEqual([
      '结构大纲',
      '课件截图',
      '思维导图',
    ])
  })

  it.each<[string, Partial<Topic>, { outline: boolean; slides: boolean; mindmap: boolean }]>([
    ['a finished course', {}, { outline: false, slides: false, mindmap: false }],
    [
      'transcribing audio',
      { audioStatus: 'transcribing' },
      { outline: true, slides: true, mindmap: true },
    ],
    [
      'a mind-map run',
      { mindmapStatus: 'generating' },
      { outline: true, slides: true, mindmap: true },
    ],
    [
      'a failed outline',
      { outlineStatus: 'error' },
      { outline: false, slides: true, mindmap: true },
    ],
    ['no outline', { outline: '' }, { outline: false, slides: true, mindmap: true }],
    [
      'a cleaned video',
      { videoFileId: undefined },
      { outline: false, slides: true, mindmap: false },
    ],
  ])('disables the buttons as %s needs', (_, overrides, disabled) => {
    show(overrides)
    expect({
      outline: button('outline', '').disabled,
      slides: button('ppt', '').disabled,
      mindmap: button('mindmap', '生成').disabled,
    }).toEqual(disabled)
  })

  it.each<[string, Partial<Topic>, string | null, string | null]>([
    [
      'the first MAP record',
      {
        outline: '',
        outlineStatus: 'generating',
        outlineProgress: { stage: 'map', current: 0, total: 12, message: '准备重生成大纲...' },
      },
      '准备重生成大纲...',
      '2%',
    ],
    [
      'REDUCE',
      {
        outlineStatus: 'generating',
        outlineProgress: { stage: 'reduce', message: '正在全局汇总要点并生成大纲...' },
      },
      '正在全局汇总要点并生成大纲...',
      null,
    ],
    [
      'no progress record',
      { outlineStatus: 'generating', outlineProgress: null },
      '正在深度解析长视频，生成结构化大纲...',
      null,
    ],
  ])('shows the outline run at %s', (_, overrides, message, width) => {
    show(overrides)
    const overlay = face('outline').querySelector('[data-run-overlay]')!
    expect(overlay.textContent).toBe(message)
    const bar = overlay.querySelector<HTMLElement>('[data-progress-bar]')
    expect(bar?.style.width ?? null).toBe(width)
    expect(button('outline', '生成中')).toBeTruthy()
  })

  it.each<[string, Partial<Topic>, string]>([
    [
      'an error and no text',
      { outline: '', outlineStatus: 'error', outlineError: 'LLM 未返回大纲内容' },
      'LLM 未返回大纲内容',
    ],
    ['no text', { outline: '', outlineStatus: 'idle' }, '大纲为空'],
    [
      'an error with text left',
      { outline: '# 课程大纲（降级生成）', outlineStatus: 'error', outlineError: '坏了' },
      '课程大纲（降级生成）',
    ],
  ])('shows the outline face with %s', async (_, overrides, text) => {
    show(overrides)
    expect(await screen.findByText(text)).toBeTruthy()
    if (overrides.outline) expect(screen.queryByText('坏了')).toBeNull()
  })

  it('draws a Markdown outline on the rail with time buttons that ask the player to seek', async () => {
    show({
      outline:
        '## 第一章\n- [1:02:03] 长时间\n- [123:45] 不是时间 <b>粗</b>\n\n[看](javascript:alert(1))',
    })
    const time = await screen.findByText('1:02:03')
    expect(time.tagName).toBe('BUTTON')
    fireEvent.click(time)
    expect(useAppStore.getState().seekToTime).toBe(3723)
    const rail = face('outline').querySelector('ul')!
    expect(rail.className).toContain('outline-timeline-container')
    expect(rail.querySelector('li')!.className).toBe('outline-timeline-item')
    expect(rail.textContent).toContain('[123:45] 不是时间 <b>粗</b>')
    expect(face('outline').querySelector('b, a[href^="javascript"]')).toBeNull()
  })

  it('shows 提取中 (0/0) and a 2 % bar right after the extraction starts, and clears its error', () => {
    show({
      enhanceStatus: 'generating',
      enhanceProgress: { stage: 'extract', current: 0, total: 0, message: '准备扫描视频关键帧...' },
    })
    expect(button('ppt', '提取中').textContent).toBe('提取中 (0/0)')
    expect(face('ppt').querySelector<HTMLElement>('[data-progress-bar]')!.style.width).toBe('2%')
    cleanup()
    show({ enhanceStatus: 'error', enhanceError: '未找到视频文件' })
    expect(screen.getAllByText('未找到视频文件')).toHaveLength(2)
    fireEvent.click(screen.getByRole('alert').querySelector('button')!)
    expect(useTopicStore.getState().topics[0]!.enhanceError).toBeNull()
    expect(screen.queryByText('未找到视频文件')).toBeNull()
    fireEvent.click(button('ppt', '提取课件截图'))
    expect(runs.enhanceOutline).toHaveBeenCalledWith('topic-1')
  })

  it('turns to the outline from the mind map the shorter way when asked from outside', () => {
    const ref = show({})
    fireEvent.click(screen.getByText('思维导图'))
    expect(angle()).toBe('120deg')
    act(() => ref.current!.selectFace('outline'))
    expect(angle()).toBe('0deg')
    expect(screen.getByText('结构大纲').getAttribute('aria-pressed')).toBe('true')
  })

  it('regenerates with the remembered instruction, then with the default again, closing at once', () => {
    show({ outlinePrompt: ' 只列三级 ' })
    fireEvent.click(button('outline', '重新生成'))
    fireEvent.click(screen.getByText('高级生成配置 (提示词)'))
    const field = () => document.querySelector('textarea')!
    expect(field().value).toBe('只列三级')
    fireEvent.click(screen.getByText('确认重生成'))
    expect(runs.regenerateOutline).toHaveBeenLastCalledWith('topic-1', '只列三级')
    expect(document.querySelector('[data-regenerate-dialog]')).toBeNull()

    fireEvent.click(button('outline', '重新生成'))
    fireEvent.click(screen.getByText('高级生成配置 (提示词)'))
    fireEvent.click(screen.getByText('恢复默认提示词'))
    fireEvent.click(screen.getByText('确认重生成'))
    expect(runs.regenerateOutline).toHaveBeenLastCalledWith('topic-1', '')
  })
})
