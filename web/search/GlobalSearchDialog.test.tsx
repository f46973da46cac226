import { act, cleanup, fireEvent, render, screen } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { makeSegments, makeTopic } from '../testing/testTopic'
import { installMemoryStorage } from '../testing/testStorage'
import { layOutVirtualLists } from '../testing/listLayout'

installMemoryStorage()
const { useAppStore } = await import('../store/appStore')
const { useTopicStore } = await import('../store/topicStore')
const { GlobalSearchDialog } = await import('./GlobalSearchDialog')

const input = () =>
  screen.getByPlaceholderText('搜索所有主题的转写、笔记、大纲...') as HTMLInputElement
const search = (text: string) => fireEvent.change(input(), { target: { value: text } })
const rows = () => [...document.querySelectorAll('[data-search-result]')] as HTMLElement[]

function renderDialog() {
  const onClose = vi.fn()
  const view = render(<GlobalSearchDialog open onClose={onClose} />)
  return { onClose, view }
}

beforeEach(() => {
  layOutVirtualLists({ row: 72 })
  vi.useFakeTimers()
  useTopicStore.setState({
    topics: [
      makeTopic({ id: 'a', title: '傅里叶 (Fourier)', outline: '[{"title":"正交"}]' }),
      makeTopic({
        id: 'b',
        title: '第二讲',
        notes: '<p>正交分解的笔记</p>',
        transcripts: makeSegments(['开场', '讲正交基', '结束']),
      }),
    ],
    activeTopicId: null,
  })
  useAppStore.setState({
    rightPanelTab: 'qa',
    seekToTime: null,
    outlineFocusTrigger: 0,
  })
})
afterEach(() => {
  cleanup()
  vi.useRealTimers()
  vi.restoreAllMocks()
})

describe('GlobalSearchDialog', () => {
  it('focuses the input shortly after opening and asks for a keyword while blank', () => {
    renderDialog()
    expect(document.activeElement).not.toBe(input())
    act(() => vi.advanceTimersByTime(100))
    expect(document.activeElement).toBe(input())
    search('   ')
    expect(screen.getByText('输入关键词进行全局检索')).toBeTruthy()
    expect(rows()).toHaveLength(0)
  })

  it('lists hits with their label and marks each occurrence, literally', () => {
    renderDialog()
    search('(f')
    const [row] = rows()
    expect(row?.textContent).toContain('主题标题')
    expect([...row!.querySelectorAll('mark')].map((m) => m.textContent)).toEqual(['(F'])

    search('正交')
    expect(rows().map((r) => r.dataset.searchResult)).toEqual(['outline', 'notes', 'transcript'])
    expect(rows()[2]?.textContent).toContain('开场 讲正交基 结束')

    search('nothing here')
    expect(screen.getByText('未找到与 "nothing here" 相关的结果')).toBeTruthy()
  })

  it('searches again when the topics change while open', () => {
    renderDialog()
    search('新')
    expect(rows()).toHaveLength(0)
    act(() => useTopicStore.getState().addTopic({ title: '新主题' }))
    expect(rows().map((r) => r.dataset.searchResult)).toEqual(['title'])
  })

  it.each([
    ['title', '傅里叶', 'a', { rightPanelTab: 'qa', seekToTime: null, outlineFocusTrigger: 0 }],
    ['outline', '"title"', 'a', { rightPanelTab: 'structure', outlineFocusTrigger: 1 }],
    ['notes', '分解', 'b', { rightPanelTab: 'notes', seekToTime: null }],
    ['transcript', '正交基', 'b', { seekToTime: 5, rightPanelTab: 'qa' }],
  ])('opens the topic of a %s hit at once and its place 300 ms later', (type, query, id, ui) => {
    const { onClose } = renderDialog()
    search(query)
    const row = rows().find((r) => r.dataset.searchResult === type)!
    fireEvent.click(row)

    expect(useTopicStore.getState().activeTopicId).toBe(id)
    expect(useAppStore.getState()).toMatchObject({ seekToTime: null, outlineFocusTrigger: 0 })
    act(() => vi.advanceTimersByTime(299))
    expect(onClose).not.toHaveBeenCalled()
    expect(rows()).not.toHaveLength(0)
    act(() => vi.advanceTimersByTime(1))
    expect(useAppStore.getState()).toMatchObject(ui)
    expect(onClose).toHaveBeenCalledOnce()
  })

  it('closes on a click on the veil but not inside the card', () => {
    const { onClose } = renderDialog()
    fireEvent.click(input())
    expect(onClose).not.toHaveBeenCalled()
    fireEvent.click(document.querySelector('[data-global-search]')!.parentElement!)
    expect(onClose).toHaveBeenCalledOnce()
  })

  it('draws only the rows in view of thousands of hits', () => {
    useTopicStore.setState({
      topics: [makeTopic({ id: 'big', transcripts: makeSegments(Array(5000).fill('同一句')) })],
    })
    renderDialog()
    search('同')
    const drawn = rows().length
    expect(drawn).toBeGreaterThan(0)
    expect(drawn).toBeLessThan(50)
  })
})
