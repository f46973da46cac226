import { describe, expect, it } from 'vitest'
import {
  linkOutlineTimes,
  outlineBarPercent,
  parseClockTime,
  parseOutlineChapters,
  slidesBarPercent,
} from './outlineText'

describe('parseClockTime', () => {
  it.each([
    ['1:02:03', 3723],
    ['05:12', 312],
    ['00:00:05', 5],
    ['x:1', 0],
    ['1:2:3:4', 0],
    ['90', 0],
    ['', 0],
    ['1:a:3', 0],
  ])('reads %j as %d s', (text, seconds) => {
    expect(parseClockTime(text)).toBe(seconds)
  })
})

describe('linkOutlineTimes', () => {
  it.each([
    ['- [05:12] 开场', '- [05:12](#seek?t=312) 开场'],
    ['[1:02:03] 与 [00:05:12]', '[1:02:03](#seek?t=3723) 与 [00:05:12](#seek?t=312)'],
    ['[123:45] 不是时间', '[123:45] 不是时间'],
    ['[5:1] 与 05:12 与 [05:12:1]', '[5:1] 与 05:12 与 [05:12:1]'],
  ])('rewrites %j', (markdown, expected) => {
    expect(linkOutlineTimes(markdown)).toBe(expected)
  })
})

describe('parseOutlineChapters', () => {
  it.each([
    ['[{"time":"00:00:01"}]', 1],
    ['[]', 0],
    ['{"outline": []}', null],
    ['# 大纲\n- [00:01] 点', null],
    ['"[]"', null],
  ])('reads %j', (text, chapters) => {
    expect(parseOutlineChapters(text)?.length ?? null).toBe(chapters)
  })
})

describe('progress bars', () => {
  it.each([
    [{ stage: 'map' as const, current: 0, total: 12, message: '' }, 2],
    [{ stage: 'map' as const, current: 6, total: 12, message: '' }, 50],
    [{ stage: 'map' as const, current: 0, total: 0, message: '' }, null],
    [{ stage: 'map' as const, message: '' }, null],
    [{ stage: 'reduce' as const, message: '正在全局汇总要点并生成大纲...' }, null],
    [null, null],
  ])('fills the outline bar for %j to %s', (progress, percent) => {
    expect(outlineBarPercent(progress)).toBe(percent)
  })

  it.each([
    [{ stage: 'extract' as const, current: 0, total: 0, message: '' }, 2],
    [{ stage: 'extract' as const, current: 3, total: 4, message: '' }, 75],
    [{ stage: 'extract' as const, current: 1, total: 0, message: '' }, 100],
    [null, 2],
    [0 as const, 2],
  ])('fills the slides bar for %j to %d', (progress, percent) => {
    expect(slidesBarPercent(progress)).toBe(percent)
  })
})
