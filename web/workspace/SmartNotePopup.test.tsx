import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react'
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest'
import { makeTopic } from '../testing/testTopic'
import type { StreamOptions } from '../chat/chatRequest'
import type { StreamCallbacks } from '../llm/streamLlm'
import type { SmartNoteContext } from '../notes/smartNoteContext'
import { installMemoryStorage } from '../testing/testStorage'
import type { SmartNotePopupProps } from './SmartNotePopup'

// The streaming client is covered against the model fakes; here only its callbacks matter.
const calls: { callbacks: StreamCallbacks; options: StreamOptions; args: unknown[] }[] = []
vi.mock('../chat/chatRequest', () => ({
  streamLlmChat: (...args: unknown[]) => {
    calls.push({
      args: args.slice(0, 3),
      callbacks: args[3] as StreamCallbacks,
      options: args[4] as StreamOptions,
    })
    return new Promise(() => {})
  },
}))

installMemoryStorage()
const { useTopicStore } = await import('../store/topicStore')
const { SmartNotePopup } = await import('./SmartNotePopup')

vi.setConfig({ testTimeout: 60_000 })
// The answer renderer loads lazily, which takes a while in jsdom on a busy machine.
beforeAll(() => import('../chat/AnswerMarkdown'), 120_000)
afterEach(() => {
  cleanup()
  calls.length = 0
})

const topic = makeTopic({ id: 'topic-1' })
useTopicStore.setState({ topics: [topic], activeTopicId: topic.id })

const context = (overrides: Partial<SmartNoteContext> = {}): SmartNoteContext => ({
  topicId: topic.id,
  screenshotSrc: '',
  currentTime: 0,
  nearbyTranscripts: '这一段讲秩',
  outline: '[]',
  existingNotes: '已有',
  ...overrides,
})

function renderPopup(props: Partial<SmartNotePopupProps> = {}) {
  const all: SmartNotePopupProps = {
    isOpen: true,
    onClose: vi.fn(),
    onAcceptNote: vi.fn(),
    onAcceptRich: vi.fn(),
    position: { top: 100, left: 100 },
    context: context(),
    ...props,
  }
  const view = render(<SmartNotePopup {...all} />)
  return {
    ...all,
    update: (next: Partial<SmartNotePopupProps>) =>
      view.rerender(<SmartNotePopup {...all} {...next} />),
  }
}

const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement
const last = () => {
  const call = calls.at(-1)
  if (!call) throw new Error('no request')
  return call
}

describe('SmartNotePopup request', () => {
  it('asks with the note prompts and no image at second 0', () => {
    renderPopup()
    expect(screen.getByText('00:00')).toBeTruthy()
    const { args, options } = last()
    expect(args).toEqual([topic, '', []])
    expect(options).toEqual({
      thinkingType: 'disabled',
      systemPromptOverride: [
        '你是一个智能学习笔记助手。请根据用户提供的当前视频截图、时间点、附近转写文本、课程大纲以及用户已有的笔记，生成一条结构化、风格一致的新笔记。',
        '要求：',
        '1. **只记录核心重点**，剔除口语化和无关紧要的寒暄。',
        '2. 笔记字数严格限制在 **150字以内**，语言精炼。',
        '3. 采用 Markdown 格式，适当使用加粗和列表，不要重复已有笔记的内容。',
        '4. 只输出笔记正文，不要有任何开场白或解释。',
      ].join('\n'),
      userPromptOverride:
        '当前时间点: 0秒\n\n附近转写文本:\n这一段讲秩\n\n课程大纲:\n[]\n\n已有笔记:\n已有\n\n请生成此时的核心笔记：',
    })
    expect(screen.queryByAltText('视频截图')).toBeNull()
  })

  it('sends and shows the frame when there is one', () => {
    const frame = 'data:image/jpeg;base64,AA'
    renderPopup({ context: context({ screenshotSrc: frame, currentTime: 75 }) })
    expect(last().options.attachment).toBe(frame)
    expect(screen.getByText('01:15')).toBeTruthy()
    expect(screen.getByAltText('视频截图').getAttribute('src')).toBe(frame)
  })

  it('asks nothing for a topic that is gone', () => {
    renderPopup({ context: context({ topicId: 'gone' }) })
    expect(calls).toHaveLength(0)
  })

  it('aborts on a new context and on closing, and ignores what an earlier request reports', async () => {
    const popup = renderPopup()
    const first = last()
    popup.update({ context: context({ currentTime: 5 }) })
    expect(first.callbacks.signal?.aborted).toBe(true)
    const second = last()
    act(() => first.callbacks.onDone?.('旧的回答'))
    act(() => second.callbacks.onDelta('新的'))
    await waitFor(() => expect(screen.getByText('新的')).toBeTruthy())
    expect(screen.queryByText('旧的回答')).toBeNull()

    popup.update({ context: context({ currentTime: 5 }), isOpen: false })
    expect(second.callbacks.signal?.aborted).toBe(true)
  })
})

describe('SmartNotePopup outcome', () => {
  it('keeps both accept buttons off for an empty answer', () => {
    renderPopup()
    expect(button('采纳笔记').disabled).toBe(true)
    act(() => last().callbacks.onDone?.(''))
    expect(button('采纳笔记').disabled).toBe(true)
    expect(button('采纳图文').disabled).toBe(true)
    expect(button('重新生成')).toBeTruthy()
  })

  it('keeps text that arrived before an error above the error line', async () => {
    renderPopup()
    act(() => last().callbacks.onDelta('部分'))
    act(() => last().callbacks.onError?.('request failed: boom'))
    expect(screen.getByText('生成失败: request failed: boom')).toBeTruthy()
    await waitFor(() => expect(screen.getByText('部分')).toBeTruthy())
    expect(button('采纳笔记').disabled).toBe(false)
  })

  it.each([
    ['采纳笔记', 'onAcceptNote'],
    ['采纳图文', 'onAcceptRich'],
  ] as const)('%s hands the note over as HTML, without breaks, and closes', (name, handler) => {
    const popup = renderPopup()
    act(() => last().callbacks.onDone?.('**秩** 是\n线性无关的行数\n\n- 一\n- 二'))
    fireEvent.click(button(name))
    expect(popup[handler]).toHaveBeenCalledWith(
      '<p><strong>秩</strong> 是\n线性无关的行数</p>\n<ul>\n<li>一</li>\n<li>二</li>\n</ul>\n',
    )
    expect(popup.onClose).toHaveBeenCalledOnce()
  })
})

describe('SmartNotePopup drag', () => {
  it('follows the header and stops at the window edges', () => {
    renderPopup({ position: { top: 100, left: 100 } })
    const header = document.querySelector('[data-smart-note-header]') as HTMLElement
    const popup = document.querySelector('[data-smart-note-popup]') as HTMLElement
    header.setPointerCapture = () => {}
    fireEvent.pointerDown(header, { button: 0, clientX: 200, clientY: 120, pointerId: 1 })
    fireEvent.pointerMove(header, { clientX: 150, clientY: 140, pointerId: 1 })
    expect(popup.style.transform).toBe('translate(-50px, 20px)')
    fireEvent.pointerMove(header, { clientX: -5000, clientY: -5000, pointerId: 1 })
    expect(popup.style.transform).toBe('translate(-100px, -100px)')
    fireEvent.pointerMove(header, { clientX: 5000, clientY: 5000, pointerId: 1 })
    expect(popup.style.transform).toBe(
      `translate(${window.innerWidth - 100 - 380}px, ${window.innerHeight - 100 - 450}px)`,
    )
    fireEvent.pointerUp(header, { pointerId: 1 })
    fireEvent.pointerMove(header, { clientX: 0, clientY: 0, pointerId: 1 })
    expect(popup.style.transform).toBe(
      `translate(${window.innerWidth - 100 - 380}px, ${window.innerHeight - 100 - 450}px)`,
    )
  })

  it('never starts a drag from the close button', () => {
    renderPopup()
    const popup = document.querySelector('[data-smart-note-popup]') as HTMLElement
    fireEvent.pointerDown(button('关闭'), { button: 0, clientX: 10, clientY: 10, pointerId: 1 })
    fireEvent.pointerMove(button('关闭'), { clientX: 60, clientY: 60, pointerId: 1 })
    expect(popup.style.transform).toBe('translate(0px, 0px)')
  })
})
