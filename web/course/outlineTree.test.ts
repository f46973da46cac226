import { describe, expect, it } from 'vitest'
import type { OutlineNode } from '../store/types'
import { parseOutlineTree, parseTimestamp, randomNodeId, walkOutline } from './outlineTree'

type Shape = { title: string; timestamp: number; summary?: string; children?: Shape[] }

function shape(nodes: OutlineNode[]): Shape[] {
  return nodes.map((node) => ({
    title: node.title,
    timestamp: node.timestamp,
    ...(node.summary ? { summary: node.summary } : {}),
    ...(node.children.length ? { children: shape(node.children) } : {}),
  }))
}

describe('parseTimestamp', () => {
  it.each([
    ['00:01:23', 83],
    ['1:02:03', 3723],
    ['01:02', 62],
    [' 1 : 2.5 ', 62.5],
    [':30', 30],
    ['1:2:3:4', 0],
    ['83', 0],
    ['', 0],
    ['00:0a:01', Number.NaN],
    ['1e1:00', Number.NaN],
  ])('reads %j as %d', (text, seconds) => {
    expect(parseTimestamp(text)).toBe(seconds)
  })
})

describe('randomNodeId', () => {
  it('makes seven characters from 0-9 and a-z', () => {
    for (let i = 0; i < 50; i++) expect(randomNodeId()).toMatch(/^[0-9a-z]{7}$/)
  })
})

describe('parseOutlineTree', () => {
  it('reads a JSON outline, points without a time taking their chapter time', () => {
    const outline = JSON.stringify([
      {
        time: '00:01:23',
        title: '矩阵',
        details: [
          { content: '定义', subDetails: ['行', '列'] },
          { time: '00:02:00', content: '乘法', subDetails: 'x' },
        ],
      },
      { title: '无时间' },
      { time: '00:0x:00', title: '坏时间', details: [{ content: '跟随' }] },
    ])
    expect(shape(parseOutlineTree(outline))).toEqual([
      {
        title: '矩阵',
        timestamp: 83,
        children: [
          { title: '定义', timestamp: 83, summary: '行\n列' },
          { title: '乘法', timestamp: 120 },
        ],
      },
      { title: '无时间', timestamp: 0 },
      {
        title: '坏时间',
        timestamp: Number.NaN,
        children: [{ title: '跟随', timestamp: Number.NaN }],
      },
    ])
  })

  it('nests Markdown items by indentation and skips other lines', () => {
    const outline = [
      '# 标题',
      '- [00:00:10] 第一章',
      '  - [01:02] 一节',
      '    * 一小节',
      '  + 二节',
      '段落文字',
      '2.[00:05:00]第二章',
      '',
      '- [abc] 不是时间',
    ].join('\n')
    expect(shape(parseOutlineTree(outline))).toEqual([
      {
        title: '第一章',
        timestamp: 10,
        children: [
          { title: '一节', timestamp: 62, children: [{ title: '一小节', timestamp: 0 }] },
          { title: '二节', timestamp: 0 },
        ],
      },
      { title: '第二章', timestamp: 300 },
      { title: '[abc] 不是时间', timestamp: 0 },
    ])
  })

  it.each([
    ['a null chapter', '[null]', []],
    ['a JSON object', '{"title":"x"}', []],
    [
      'the degraded outline',
      '# 课程大纲（降级生成）\n\n1. 嗯\n2. 好',
      [
        { title: '嗯', timestamp: 0 },
        { title: '好', timestamp: 0 },
      ],
    ],
    ['an empty text', '  ', []],
  ])('reads %s as Markdown', (_, outline, expected) => {
    expect(shape(parseOutlineTree(outline))).toEqual(expected)
  })

  it('gives every node a new id on every reading', () => {
    const outline = '- a\n  - b'
    const first = walkOutline(parseOutlineTree(outline)).map((node) => node.id)
    const second = walkOutline(parseOutlineTree(outline)).map((node) => node.id)
    expect(new Set([...first, ...second]).size).toBe(4)
  })
})
