import { describe, expect, it } from 'vitest'
import { toFiniteNumber } from './numbers'

describe('toFiniteNumber', () => {
  it.each([
    [0.7, 0.7],
    ['0.7', 0.7],
    ['  1.5 ', 1.5],
    ['', 0],
    ['warm', 0.2],
    ['Infinity', 0.2],
    [Number.NaN, 0.2],
    [null, 0.2],
    [undefined, 0.2],
  ])('turns %j into %j', (value, expected) => {
    expect(toFiniteNumber(value, 0.2)).toBe(expected)
  })
})
