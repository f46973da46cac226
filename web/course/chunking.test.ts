import { describe, expect, it } from 'vitest'
import type { ChunkDigest, TranscriptChunk, TranscriptSegment } from '../store/types'
import {
  chunkTranscript,
  expandNeighbourChunks,
  rankChunkDigests,
  renderSegmentLine,
} from './chunking'

let nextStart = 0
/** A segment whose rendered line is exactly `length` characters long. */
function lineOf(length: number, marker = 'x'): TranscriptSegment {
  const start = nextStart
  nextStart += 10
  const prefix = `[${start}s-${start + 10}s] `
  return {
    id: `s${start}`,
    startTime: start,
    endTime: start + 10,
    text: marker.repeat(length - prefix.length),
  }
}

function lengths(chunk: TranscriptChunk | undefined): number[] {
  return (chunk?.text.split(/ (?=\[)/) ?? []).map((line) => line.length)
}

describe('renderSegmentLine', () => {
  it.each([
    [{ startTime: 12.6, endTime: 15.2, text: '你好' }, '[12s-15s] 你好'],
    [{ startTime: 0, endTime: 5, text: '' }, '[0s-5s] '],
    [{ startTime: 59.999, endTime: 61, text: ' 不修剪 ' }, '[59s-61s]  不修剪 '],
  ])('renders %j as %j', (segment, line) => {
    expect(renderSegmentLine({ id: 'x', ...segment })).toBe(line)
  })
})

describe('chunkTranscript', () => {
  it.each([[undefined], [[]]])('gives no chunk for %j', (segments) => {
    expect(chunkTranscript(segments)).toEqual([])
  })

  it('keeps lines totalling exactly 8000 characters in one chunk', () => {
    nextStart = 0
    const chunks = chunkTranscript([lineOf(4000), lineOf(4000)])
    expect(chunks).toHaveLength(1)
    expect(chunks[0]?.charCount).toBe(8001)
    expect(chunks[0]?.text.length).toBe(8001)
  })

  it('closes before the line that goes past 8000 and carries the last lines up to 200 characters', () => {
    nextStart = 0
    const segments = [
      lineOf(7000),
      lineOf(120, 'a'),
      lineOf(90, 'b'),
      lineOf(60, 'c'),
      lineOf(900, 'd'),
    ]
    const chunks = chunkTranscript(segments)
    expect(chunks.map(lengths)).toEqual([
      [7000, 120, 90, 60],
      [90, 60, 900],
    ])
    expect(chunks[1]?.startTime).toBe(segments[2]?.startTime)
    expect(chunks[1]?.endTime).toBe(segments[4]?.endTime)
  })

  it('carries a last line longer than 200 characters alone', () => {
    nextStart = 0
    const chunks = chunkTranscript([lineOf(7500), lineOf(450), lineOf(100)])
    expect(chunks.map(lengths)).toEqual([
      [7500, 450],
      [450, 100],
    ])
  })

  it('puts a 9,000-character line into two chunks and never splits it', () => {
    nextStart = 0
    const chunks = chunkTranscript([lineOf(100), lineOf(9000), lineOf(50), lineOf(60)])
    expect(chunks.map(lengths)).toEqual([[100], [100, 9000], [9000, 50], [50, 60]])
  })

  it('keeps the segment times unrounded while the lines show whole seconds', () => {
    const chunks = chunkTranscript([
      { id: 'a', startTime: 12.6, endTime: 15.2, text: '甲' },
      { id: 'b', startTime: 15.2, endTime: 18.75, text: '乙' },
    ])
    expect(chunks).toEqual([
      {
        id: expect.any(String),
        startTime: 12.6,
        endTime: 18.75,
        text: '[12s-15s] 甲 [15s-18s] 乙',
        charCount: 23,
      },
    ])
  })

  it('covers a two-hour transcript in order with every segment in some chunk', () => {
    const segments = Array.from({ length: 1500 }, (_, index) => ({
      id: `s${index}`,
      startTime: index * 4.8,
      endTime: index * 4.8 + 4.5,
      text: `第${index}句，我们继续讨论矩阵的特征值与特征向量的性质。`,
    }))
    const chunks = chunkTranscript(segments)
    expect(chunks.length).toBeGreaterThan(5)
    expect(new Set(chunks.map((chunk) => chunk.id)).size).toBe(chunks.length)
    const joined = chunks.map((chunk) => chunk.text).join(' ')
    for (const segment of segments) expect(joined).toContain(renderSegmentLine(segment))
    for (const chunk of chunks) {
      const lineCount = chunk.text.split(/ (?=\[)/).length
      expect(chunk.charCount).toBeLessThanOrEqual(8000 + lineCount - 1)
    }
  })
})

function digest(
  id: string,
  startTime: number,
  endTime: number,
  summary: string,
  extra: Partial<ChunkDigest> = {},
) {
  return { id, startTime, endTime, summary, keyPoints: [], keywords: [], ...extra }
}

describe('rankChunkDigests', () => {
  const digests = [
    digest('a', 0, 120, '课程介绍'),
    digest('b', 120, 240, '矩阵乘法', { keyPoints: ['行乘列'] }),
    digest('c', 240, 360, '特征值', { keywords: ['Eigen'] }),
    digest('d', 360, 480, '矩阵乘法 与 特征值'),
  ]

  it('gives nothing without digests and all of fewer than three', () => {
    expect(rankChunkDigests('矩阵', [], [])).toEqual([])
    expect(rankChunkDigests('无关', [], digests.slice(0, 2)).map((d) => d.id)).toEqual(['a', 'b'])
  })

  it.each([
    ['the first three in order when nothing matches', 'hello world', [], ['a', 'b', 'c']],
    ['distinct matching terms, ties in transcript order', '矩阵乘法 特征值', [], ['d', 'b', 'c']],
    ['an unbroken Chinese question as one term', '矩阵乘法是什么', [], ['a', 'b', 'c']],
    ['case-sensitive terms', 'eigen', [], ['a', 'b', 'c']],
    [
      'terms of the last two history entries',
      'x',
      [{ content: 'Eigen' }, { content: '行乘列' }],
      ['b', 'c', 'a'],
    ],
    [
      'not of older history',
      'x',
      [{ content: 'Eigen' }, { content: 'y' }, { content: 'z' }],
      ['a', 'b', 'c'],
    ],
    ['the time bonus for 3:20', '第3:20讲到了什么', [], ['b', 'a', 'c']],
    ['the time bonus for 6分30秒', '6分30秒', [], ['d', 'a', 'b']],
    ['only the first two numbers of 4:05:03', '4:05:03', [], ['c', 'a', 'b']],
    ['no time bonus from the history', 'x', [{ content: '6:30' }], ['a', 'b', 'c']],
  ])('ranks by %s', (_, question, history, ids) => {
    expect(rankChunkDigests(question, history, digests).map((d) => d.id)).toEqual(ids)
  })

  it('counts a repeated term once', () => {
    const ranked = rankChunkDigests('特征值 特征值 矩阵乘法', [], [digests[1]!, digests[2]!])
    expect(ranked.map((d) => d.id)).toEqual(['b', 'c'])
  })

  it('finds mixed runs of ASCII and ideographs', () => {
    const ranked = rankChunkDigests(
      'GPU加速',
      [],
      [digest('x', 0, 1, 'GPU'), digest('y', 1, 2, '讲GPU加速')],
    )
    expect(ranked.map((d) => d.id)).toEqual(['y', 'x'])
  })
})

describe('expandNeighbourChunks', () => {
  const chunks = ['c1', 'c2', 'c3', 'c4', 'c5'].map((id, index) => ({
    id,
    startTime: index,
    endTime: index + 1,
    text: id,
    charCount: 2,
  }))

  it.each([
    [
      ['c1', 'c2'],
      ['c1', 'c2', 'c3'],
    ],
    [['c5'], ['c4', 'c5']],
    [
      ['c4', 'c1'],
      ['c1', 'c2', 'c3', 'c4', 'c5'],
    ],
    [
      ['c3', 'c3'],
      ['c2', 'c3', 'c4'],
    ],
    [['zz'], []],
    [[], []],
  ])('expands %j to %j', (ids, expected) => {
    expect(expandNeighbourChunks(chunks, ids).map((chunk) => chunk.id)).toEqual(expected)
  })
})
