import { describe, expect, it } from 'vitest'
import { formatClock, formatVttTimestamp } from './clock'

describe('formatClock', () => {
  it.each([
    [0, '00:00'],
    [59.9, '00:59'],
    [65, '01:05'],
    [3725, '62:05'],
    [6000, '100:00'],
    [-3, '00:00'],
    [Number.NaN, '00:00'],
    [Number.POSITIVE_INFINITY, '00:00'],
    [Number.NEGATIVE_INFINITY, '00:00'],
  ])('formats %s as %s', (seconds, text) => {
    expect(formatClock(seconds)).toBe(text)
  })
})

describe('formatVttTimestamp', () => {
  it.each([
    [0, '00:00:00.000'],
    [2.3, '00:00:02.300'],
    [65.07, '00:01:05.070'],
    [59.9999, '00:00:59.999'],
    [3725.5, '01:02:05.500'],
    [360000.25, '100:00:00.250'],
    [-0.5, '00:00:00.000'],
    [Number.NaN, '00:00:00.000'],
    [Number.POSITIVE_INFINITY, '00:00:00.000'],
  ])('formats %s as %s', (seconds, text) => {
    expect(formatVttTimestamp(seconds)).toBe(text)
  })
})
