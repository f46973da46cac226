import { act, cleanup, render, within } from '@testing-library/react'
import { afterEach, describe, expect, it } from 'vitest'
import { installMemoryStorage } from '../testing/testStorage'
import { layOutVirtualLists } from '../testing/listLayout'
import { makeTopic } from '../testing/testTopic'

installMemoryStorage()
const { useStorageHealth } = await import('../store/storageHealth')
const { useTopicStore } = await import('../store/topicStore')
const { useAppStore } = await import('../store/appStore')
const { Sidebar } = await import('./Sidebar')
const { UiKitProvider } = await import('./UiKitProvider')
const { damagedTopicText, libraryUnreadableText, unreadableForNowText, untitledTopicText } =
  await import('./UnreadableTopicsNotice')

const block = () => document.querySelector<HTMLElement>('[data-unreadable-topics]')

afterEach(() => {
  cleanup()
  act(() => {
    useStorageHealth.getState().setUnreadableTopics([])
    useStorageHealth.getState().setLoadFailure(null)
  })
})

describe('UnreadableTopicsNotice in the sidebar', () => {
  it('lists each unreadable topic under the topic list with what became of it', () => {
    layOutVirtualLists()
    useTopicStore.setState({ topics: [makeTopic({ id: 'ok', title: '能读的一讲' })] })
    render(
      <UiKitProvider>
        <Sidebar />
      </UiKitProvider>,
    )
    expect(block()).toBeNull()
    act(() =>
      useStorageHealth.getState().setUnreadableTopics([
        {
          name: 't1',
          title: '概率论 第三讲',
          message: 'storage read failed: database disk image is malformed',
          damaged: true,
        },
        {
          name: 't2',
          title: null,
          message: 'storage read failed: database is locked',
          damaged: false,
        },
      ]),
    )
    const shown = block()
    expect(shown).not.toBeNull()
    expect(within(shown!).getByText('2 个主题无法读取')).toBeTruthy()
    const rows = [...shown!.querySelectorAll('[data-unreadable-topic]')].map((row) => [
      row.getAttribute('data-unreadable-topic'),
      row.textContent,
      row.getAttribute('title'),
    ])
    expect(rows).toEqual([
      [
        't1',
        `概率论 第三讲${damagedTopicText}`,
        'storage read failed: database disk image is malformed',
      ],
      [
        't2',
        `${untitledTopicText}${unreadableForNowText}`,
        'storage read failed: database is locked',
      ],
    ])
    // Below the list of the topics that did load, which stays as it was.
    const list = document.querySelector('[data-topic-id="ok"]')
    expect(list).not.toBeNull()
    expect(list!.compareDocumentPosition(shown!) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy()

    // Collapsed, the sidebar keeps a mark that says how many.
    act(() => useAppStore.getState().setSidebarOpen(false))
    expect(block()?.getAttribute('aria-label')).toBe('2 个主题无法读取')
    expect(block()?.querySelector('[data-unreadable-topic]')).toBeNull()
    act(() => useAppStore.getState().setSidebarOpen(true))

    act(() => useStorageHealth.getState().setUnreadableTopics([]))
    expect(block()).toBeNull()
  })
})

describe('UnreadableTopicsNotice while the library does not read', () => {
  it('says the storage is being retried, with the failure as its title, until the library reads', () => {
    useTopicStore.setState({ topics: [] })
    render(
      <UiKitProvider>
        <Sidebar />
      </UiKitProvider>,
    )
    const notice = () => document.querySelector<HTMLElement>('[data-library-load-failure]')
    expect(notice()).toBeNull()
    act(() => useStorageHealth.getState().setLoadFailure('storage read failed: database is locked'))
    expect(notice()?.textContent).toBe(libraryUnreadableText)
    expect(notice()?.title).toBe('storage read failed: database is locked')
    act(() => useStorageHealth.getState().setLoadFailure(null))
    expect(notice()).toBeNull()
  })
})
