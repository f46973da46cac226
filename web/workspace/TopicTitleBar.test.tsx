import { cleanup, fireEvent, render, screen } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { makeTopic } from '../testing/testTopic'
import { installMemoryStorage } from '../testing/testStorage'

installMemoryStorage()
const { useTopicStore } = await import('../store/topicStore')
const { useAppStore } = await import('../store/appStore')
const { TopicTitleBar } = await import('./TopicTitleBar')

const title = () => useTopicStore.getState().topics[0]?.title

function ConnectedBar() {
  const topic = useTopicStore((s) => s.topics[0])
  return <TopicTitleBar topicId={topic?.id ?? null} title={topic?.title ?? ''} />
}

function openInput() {
  render(<ConnectedBar />)
  fireEvent.click(screen.getByTitle('修改标题'))
  return screen.getByPlaceholderText('请输入主题名称（最多30个字符）') as HTMLInputElement
}

beforeEach(() => {
  useTopicStore.setState({ topics: [makeTopic({ title: '旧标题' })], activeTopicId: 'topic-1' })
})
afterEach(cleanup)

describe('TopicTitleBar', () => {
  it('asks for a topic when none is open', () => {
    render(<TopicTitleBar topicId={null} title="" />)
    expect(screen.getByText('请选择一个视频主题')).toBeTruthy()
    expect(screen.queryByTitle('修改标题')).toBeNull()
  })

  it.each([
    [
      'Enter',
      (input: HTMLElement) => fireEvent.keyDown(input, { key: 'Enter' }),
      '  新标题  ',
      '新标题',
    ],
    ['leaving', (input: HTMLElement) => fireEvent.blur(input), '新标题', '新标题'],
    [
      'Enter on blanks',
      (input: HTMLElement) => fireEvent.keyDown(input, { key: 'Enter' }),
      '   ',
      '旧标题',
    ],
    [
      'Escape, then the blur',
      (input: HTMLElement) => {
        fireEvent.keyDown(input, { key: 'Escape' })
        fireEvent.blur(input)
      },
      '新标题',
      '旧标题',
    ],
  ])('%s closes the input and stores the trimmed change only', (_, close, typed, stored) => {
    const input = openInput()
    expect(input.value).toBe('旧标题')
    fireEvent.change(input, { target: { value: typed } })
    close(input)
    expect(screen.queryByPlaceholderText('请输入主题名称（最多30个字符）')).toBeNull()
    expect(title()).toBe(stored)
  })

  it('keeps the first 30 characters of a longer input', () => {
    const input = openInput()
    fireEvent.change(input, { target: { value: '讲'.repeat(40) } })
    expect(input.value).toBe('讲'.repeat(30))
    fireEvent.keyDown(input, { key: 'Enter' })
    expect(title()).toBe('讲'.repeat(30))
  })

  it('opens the global search', () => {
    render(<ConnectedBar />)
    fireEvent.click(screen.getByTitle('全局检索'))
    expect(useAppStore.getState().isGlobalSearchOpen).toBe(true)
  })
})
