import { act, cleanup, render } from '@testing-library/react'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { installMemoryStorage } from '../store/testStorage'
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

afterEach(cleanup)

describe('TopicListItem', () => {
  it.each([
    ['its record changes', () => useTopicStore.getState().updateTopic('a', { title: 'a2' }), 1, 0],
    ['the active row moves (both rows)', () => useTopicStore.getState().setActiveTopic('a'), 1, 1],
    ['the sidebar collapses', () => useAppStore.getState().toggleSidebar(), 1, 1],
    ['another store field changes', () => useAppStore.getState().setVideoCurrentTime(42), 0, 0],
  ])('redraws a row only when %s', (_case, change, redrawnA, redrawnB) => {
    useAppStore.setState({ isSidebarOpen: true })
    useTopicStore.setState({ topics: [topic('a'), topic('b')], activeTopicId: 'b' })
    render(
      <UiKitProvider>
        <Sidebar />
      </UiKitProvider>,
    )
    const before = new Map(draws)
    act(change)
    expect((draws.get('a') ?? 0) - (before.get('a') ?? 0)).toBe(redrawnA)
    expect((draws.get('b') ?? 0) - (before.get('b') ?? 0)).toBe(redrawnB)
  })
})
