import { describe, expect, it, vi } from 'vitest'
import { createActiveRow, createPlayPosition } from './playPosition'

describe('createPlayPosition', () => {
  it('tells its subscribers of a new position only, until they leave', () => {
    const position = createPlayPosition(3)
    const heard = vi.fn()
    const leave = position.subscribe(heard)
    position.set(3)
    position.set(4.5)
    leave()
    position.set(6)
    expect(heard).toHaveBeenCalledTimes(1)
    expect(position.get()).toBe(6)
  })
})

describe('createActiveRow', () => {
  it('tells only the row that stops being active and the one that becomes it', () => {
    const rows = createActiveRow()
    const heard = [0, 1, 2].map((index) => {
      const listener = vi.fn()
      rows.subscribeRow(index, listener)
      return listener
    })
    expect(rows.set(1)).toBe(true)
    expect(rows.set(1)).toBe(false)
    expect(rows.set(2)).toBe(true)
    expect(rows.set(-1)).toBe(true)
    expect(heard.map((listener) => listener.mock.calls.length)).toEqual([0, 2, 2])
    expect(rows.get()).toBe(-1)
  })

  it('keeps a row listening when an earlier listener of its index leaves twice', () => {
    const rows = createActiveRow()
    const leave = rows.subscribeRow(4, () => {})
    leave()
    const later = vi.fn()
    rows.subscribeRow(4, later)
    leave()
    rows.set(4)
    expect(later).toHaveBeenCalledTimes(1)
  })
})
