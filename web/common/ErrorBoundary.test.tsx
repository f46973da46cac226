import { act, cleanup, fireEvent, render, screen } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { ErrorBoundary } from './ErrorBoundary'

let failure: unknown = null

function Fragile() {
  if (failure !== null) throw failure
  return <p>讲义内容</p>
}

beforeEach(() => {
  failure = null
  vi.spyOn(console, 'error').mockImplementation(() => undefined)
})

afterEach(() => {
  cleanup()
  vi.restoreAllMocks()
})

describe('ErrorBoundary', () => {
  it('shows the card with the message, and 重试 draws the children again or the card once more', () => {
    failure = new Error('outline is not iterable')
    render(
      <ErrorBoundary>
        <Fragile />
      </ErrorBoundary>,
    )
    expect(screen.getByText('组件渲染出现异常')).toBeTruthy()
    expect(screen.getByText('outline is not iterable')).toBeTruthy()
    expect(console.error).toHaveBeenCalledWith(
      'Uncaught error in component:',
      failure,
      expect.stringContaining('Fragile'),
    )

    fireEvent.click(screen.getByRole('button', { name: '重试' }))
    expect(screen.getByText('组件渲染出现异常')).toBeTruthy()

    failure = null
    fireEvent.click(screen.getByRole('button', { name: '重试' }))
    expect(screen.getByText('讲义内容')).toBeTruthy()
    expect(screen.queryByText('组件渲染出现异常')).toBeNull()
  })

  it.each([
    ['an error without a message', new Error('')],
    ['a thrown value that is no error', 'broken'],
  ])('reads 未知错误 for %s', (_case, thrown) => {
    failure = thrown
    render(
      <ErrorBoundary>
        <Fragile />
      </ErrorBoundary>,
    )
    expect(screen.getByText('未知错误')).toBeTruthy()
  })

  it('draws the given fallback instead of its card', () => {
    const { rerender } = render(
      <ErrorBoundary fallback={<p>备用视图</p>}>
        <Fragile />
      </ErrorBoundary>,
    )
    failure = new Error('boom')
    act(() =>
      rerender(
        <ErrorBoundary fallback={<p>备用视图</p>}>
          <Fragile key="again" />
        </ErrorBoundary>,
      ),
    )
    expect(screen.getByText('备用视图')).toBeTruthy()
    expect(screen.queryByRole('button', { name: '重试' })).toBeNull()
  })
})
