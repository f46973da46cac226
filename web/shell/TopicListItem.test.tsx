import { act, cleanup, fireEvent, render } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { installMemoryStorage } from '../testing/testStorage'
import { layOutVirtualLists } from '../testing/listLayout'
import type { Topic } from '../store/types'

const draws = new Map<string, number>()
vi.mock('./StatusBadge', () => ({
  StatusBadge: ({ topic }: { topic: Topic }) => {
    draws.set(topic.id, (draws.get(topic.id) ?? 0) + 1)
    return null
  },
}))

installMemoryStorage()
const { useAppStore } = await import('../store/appStore')
const { useTopicStore } = await import('../store/topicStore')
const { Sidebar } = await import('./Sidebar')
const { UiKitProvider } = await import('./UiKitProvider')

const topic = (id: string) =>
  ({ id, title: id, audioStatus: 'done', transcripts: [], qaSessions: [] }) as unknown as Topic

beforeEach(() => layOutVirtualLists())

afterEach(() => {
  cleanup()
  vi.restoreAllMocks()
})

function renderSidebar() {
  render(
    <UiKitProvider>
      <Sidebar />
    </UiKitProvider>,
  )
}

const drawnRows = () =>
  [...document.querySelectorAll('[data-topic-id]')].map((row) => row.getAttribute('data-topic-id'))

describe('TopicListItem', () => {
  it.each([
    ['its record changes', () => useTopicStore.getState().updateTopic('a', { title: 'a2' }), 1, 0],
    ['the active row moves (both rows)', () => useTopicStore.getState().setActiveTopic('a'), 1, 1],
    ['the sidebar collapses', () => useAppStore.getState().toggleSidebar(), 1, 1],
    ['another store field changes', () => useAppStore.getState().setVideoCurrentTime(42), 0, 0],
  ])('redraws a row only when %s', (_case, change, redrawnA, redrawnB) => {
    useAppStore.setState({ isSidebarOpen: true })
    useTopicStore.setState({ topics: [topic('a'), topic('b')], activeTopicId: 'b' })
    renderSidebar()
    const before = new Map(draws)
    act(change)
    expect((draws.get('a') ?? 0) - (before.get('a') ?? 0)).toBe(redrawnA)
    expect((draws.get('b') ?? 0) - (before.get('b') ?? 0)).toBe(redrawnB)
  })

  it('draws only the rows in view of a large library, and selecting one redraws two rows', () => {
    useAppStore.setState({ isSidebarOpen: true })
    const topics = Array.from({ length: 1000 }, (_, i) => topic(`t${i}`))
    useTopicStore.setState({ topics, activeTopicId: 't0' })
    renderSidebar()
    const drawn = drawnRows()
    expect(drawn[0]).toBe('t0')
    expect(drawn.length).toBeGreaterThan(10)
    expect(drawn.length).toBeLessThan(40)

    const before = new Map(draws)
    act(() => {
      fireEvent.click(document.querySelector('[data-topic-id="t3"]') as HTMLElement)
    })
    expect(useTopicStore.getState().activeTopicId).toBe('t3')
    const redrawn = drawn.filter((id) => (draws.get(id!) ?? 0) !== (before.get(id!) ?? 0))
    expect(redrawn.sort()).toEqual(['t0', 't3'])
  })

  it('draws the rows further down once the list is scrolled there', () => {
    useAppStore.setState({ isSidebarOpen: true })
    useTopicStore.setState({
      topics: Array.from({ length: 1000 }, (_, i) => topic(`t${i}`)),
      activeTopicId: null,
    })
    renderSidebar()
    const list = document.querySelector('[data-topic-id="t0"]')?.closest('.overflow-y-auto')
    const scroller = list as HTMLElement
    act(() => {
      scroller.scrollTop = 640 * 64 // rows of 58 px, 6 px apart
      fireEvent.scroll(scroller)
    })
    const drawn = drawnRows()
    expect(drawn).toContain('t640')
    expect(drawn).not.toContain('t0')
  })
})
