import { fireEvent, render, screen } from '@testing-library/react'
import { describe, expect, it, vi } from 'vitest'
import type { OutlineNode } from '../store/types'
import { slideNodes, SlidesView } from './SlidesView'

const node = (id: string, timestamp: number, frame: boolean, children: OutlineNode[] = []) => ({
  id,
  title: id,
  timestamp,
  summary: '',
  children,
  ...(frame ? { snapshotBase64: `data:image/jpeg;base64,${id}` } : {}),
})

const tree: OutlineNode[] = [
  node('a', 10, true, [node('a1', 12, true, [node('a1x', 13, true)]), node('a2', 20, false)]),
  node('b', 30, false, [node('b1', 31, true)]),
  node('c', 65, true),
]

describe('SlidesView', () => {
  it('orders the framed nodes depth first, parents before children', () => {
    expect(slideNodes(tree).map((n) => n.id)).toEqual(['a', 'a1', 'a1x', 'b1', 'c'])
  })

  it('shows each card with its time and seeks to it', () => {
    const onSeek = vi.fn()
    render(<SlidesView nodes={tree} onSeek={onSeek} />)
    const cards = screen.getAllByRole('button')
    expect(cards.map((card) => card.textContent)).toEqual([
      '00:10',
      '00:12',
      '00:13',
      '00:31',
      '01:05',
    ])
    fireEvent.click(cards[4]!)
    expect(onSeek).toHaveBeenCalledWith(65)
  })

  it('says so when no node has a frame', () => {
    render(<SlidesView nodes={[node('x', 1, false)]} onSeek={() => {}} />)
    expect(screen.getByText('暂无幻灯片提取数据')).toBeTruthy()
    expect(screen.getByText('未提取到视频画面')).toBeTruthy()
  })
})
