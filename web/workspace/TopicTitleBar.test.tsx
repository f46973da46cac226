import { cleanup, fireEvent, render, screen } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { makeTopic } from '../testing/testTopic'
import { installMemoryStorage } from '../testing/testStorage'

installMemoryStorage()
const { useTopicStore } = await import('../store/topicStore')
const { useAppStore } = await import('../store/appStore')
const { TopicTitleBar, committedTitle, limitTitleEdit } = await import('./TopicTitleBar')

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

  it('opens a file name longer than 30 characters whole and leaves it as it was', () => {
    const fileName = '2024秋季学期 线性代数 第十二讲 特征值与特征向量 (回放)'
    expect(fileName.length).toBeGreaterThan(30)
    useTopicStore.setState({ topics: [makeTopic({ title: fileName })] })
    const input = openInput()
    expect(input.value).toBe(fileName)
    fireEvent.change(input, { target: { value: fileName + '补' } })
    expect(input.value).toBe(fileName)
    fireEvent.blur(input)
    expect(title()).toBe(fileName)
  })

  it('opens the global search', () => {
    render(<ConnectedBar />)
    fireEvent.click(screen.getByTitle('全局检索'))
    expect(useAppStore.getState().isGlobalSearchOpen).toBe(true)
  })
})

describe('committedTitle', () => {
  it.each([
    ['an unedited title with blanks around it', ' 录屏 ', ' 录屏 ', null],
    ['an edit', '新标题', '旧标题', '新标题'],
    ['an edit with blanks around it', '  新标题 ', '旧标题', '新标题'],
    ['blanks only', '   ', '旧标题', null],
    ['the same title with blanks added', ' 旧标题 ', '旧标题', null],
  ])('stores %s as it should', (_, input, current, stored) => {
    expect(committedTitle(input, current)).toBe(stored)
  })
})

describe('limitTitleEdit', () => {
  const long = 'a'.repeat(20) + 'b'.repeat(15) // 35 characters
  it.each([
    ['typing within 30', 'abc', 'abcd', 'abc', 'abcd'],
    ['a 40-character paste into an empty input', '', 'x'.repeat(40), '', 'x'.repeat(30)],
    [
      'a paste in the middle cut, not the end',
      'a'.repeat(28),
      'a'.repeat(14) + 'XYZ' + 'a'.repeat(14),
      '',
      'a'.repeat(14) + 'XY' + 'a'.repeat(14),
    ],
    [
      'a paste over a selection of two',
      'a'.repeat(29),
      'a'.repeat(10) + 'WXYZ' + 'a'.repeat(17),
      '',
      'a'.repeat(10) + 'WXY' + 'a'.repeat(17),
    ],
    ['one more character on a long title', long, long + 'c', long, long],
    [
      'a character in the middle of a long title',
      long,
      'a'.repeat(20) + 'c' + 'b'.repeat(15),
      long,
      long,
    ],
    ['deleting from a long title', long, long.slice(1), long, long.slice(1)],
    [
      'retyping a deleted character of a long title',
      long.slice(0, 34),
      long.slice(0, 34) + 'c',
      long,
      long.slice(0, 34) + 'c',
    ],
    ['replacing a character of a long title', long, 'c' + long.slice(1), long, 'c' + long.slice(1)],
  ])('%s', (_, before, after, opened, expected) => {
    expect(limitTitleEdit(before, after, opened)).toBe(expected)
  })
})
