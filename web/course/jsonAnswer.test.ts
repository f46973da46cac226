import { describe, expect, it } from 'vitest'
import {
  extractJsonBlock,
  parseMapAnswer,
  parseMindmapAnswer,
  parseReduceAnswer,
  repairTrailingCommas,
} from './jsonAnswer'

const chunk = { id: 'chunk-1', startTime: 12.5, endTime: 90, text: '', charCount: 0 }

describe('extractJsonBlock', () => {
  it.each([
    ['a bare object', '{"a":1}', '{"a":1}'],
    ['an object with prose around it', '好的：\n{"a":\n1}\n以上。', '{"a":\n1}'],
    ['a fenced answer', '```json\n{"a":1}\n```', '{"a":1}'],
    ['fences inside the braces', '{"a":"```json x```"}', '{"a":" x"}'],
    ['from the first { to the last }', 'x {"a":{"b":1}} y }', '{"a":{"b":1}} y }'],
    ['no braces', '没有结果', undefined],
    ['a closing brace before the opening one', '} {', undefined],
  ])('reads %s', (_, answer, expected) => {
    expect(extractJsonBlock(answer)).toBe(expected)
  })
})

describe('repairTrailingCommas', () => {
  it.each([
    ['{"a":[1,2,],}', '{"a":[1,2]}'],
    ['{"a":1 ,\n  }', '{"a":1 }'],
    ['{"a":"x, ]"}', '{"a":"x]"}'],
    ['[1, 2]', '[1, 2]'],
  ])('turns %j into %j', (block, expected) => {
    expect(repairTrailingCommas(block)).toBe(expected)
  })
})

describe('parseMapAnswer', () => {
  it('takes the chunk identity and the answer members', () => {
    const answer = '```json\n{"summary":"讲矩阵","keyPoints":["乘法",],"keywords":["矩阵"],}\n```'
    expect(parseMapAnswer(answer, chunk)).toEqual({
      id: 'chunk-1',
      startTime: 12.5,
      endTime: 90,
      summary: '讲矩阵',
      keyPoints: ['乘法'],
      keywords: ['矩阵'],
    })
  })

  it.each([
    ['absent members', '{}', { summary: '', keyPoints: [], keywords: [] }],
    [
      'null members',
      '{"summary":null,"keyPoints":null,"keywords":"x"}',
      { summary: '', keyPoints: [], keywords: [] },
    ],
    [
      'elements that are not texts',
      '{"summary":"s","keyPoints":[1,{"a":2},null],"keywords":[true]}',
      {
        summary: 's',
        keyPoints: ['1', '{"a":2}', ''],
        keywords: ['true'],
      },
    ],
  ])('reads %s', (_, answer, expected) => {
    expect(parseMapAnswer(answer, chunk)).toMatchObject(expected)
  })

  it('fails without a block with its own text and on broken JSON with the parser error', () => {
    expect(() => parseMapAnswer('抱歉', chunk)).toThrow('未提取到 Map JSON 结果')
    expect(() => parseMapAnswer('{"summary":"a" "keyPoints":[]}', chunk)).toThrow(SyntaxError)
  })
})

describe('parseReduceAnswer', () => {
  it('writes a list outline back as compact JSON with its characters as they are', () => {
    const answer =
      '{\n  "outline": [ { "time": "00:00:01", "title": "第一章", "details": [] } ],\n  "globalSummary": "  总结  "\n}'
    expect(parseReduceAnswer(answer)).toEqual({
      outline: '[{"time":"00:00:01","title":"第一章","details":[]}]',
      globalSummary: '总结',
    })
  })

  it.each([
    [
      'a text outline, trimmed',
      '{"outline":"  # 大纲\\n- 一  "}',
      { outline: '# 大纲\n- 一', globalSummary: '' },
    ],
    ['a null summary', '{"outline":"x","globalSummary":null}', { outline: 'x', globalSummary: '' }],
  ])('reads %s', (_, answer, expected) => {
    expect(parseReduceAnswer(answer)).toEqual(expected)
  })

  it.each([
    ['an empty list', '{"outline":[]}', 'LLM 未返回大纲内容'],
    ['the text []', '{"outline":"[]"}', 'LLM 未返回大纲内容'],
    ['no outline', '{"globalSummary":"s"}', 'LLM 未返回大纲内容'],
    ['an outline of another kind', '{"outline":42}', 'LLM 返回的大纲格式不正确'],
    [
      'a summary of another kind',
      '{"outline":"x","globalSummary":{}}',
      'LLM 返回的全局摘要格式不正确',
    ],
    ['no block', 'no json here', '未提取到大纲 JSON 结果'],
  ])('fails for %s', (_, answer, message) => {
    expect(() => parseReduceAnswer(answer)).toThrow(message)
  })
})

describe('parseMindmapAnswer', () => {
  it('keeps usable entries trimmed and drops the rest', () => {
    const answer = JSON.stringify({
      mindmap: {
        nodes: [
          { id: ' root ', label: ' 课程 ' },
          { id: 'a', label: '甲', parentId: 'root' },
          { id: 'b', label: '  ' },
          { id: 3, label: '数字' },
          null,
          { id: 'a', label: '重复', parentId: ' root ' },
        ],
        edges: [
          { source: ' root ', target: 'a ' },
          { source: 'root', target: '' },
          { source: 1, target: 'a' },
        ],
      },
    })
    expect(parseMindmapAnswer(answer)).toEqual({
      llmNodes: [
        { id: 'root', label: '课程', parentId: null },
        { id: 'a', label: '甲', parentId: 'root' },
        { id: 'a', label: '重复', parentId: ' root ' },
      ],
      llmEdges: [{ source: 'root', target: 'a' }],
    })
  })

  it.each([['{}'], ['{"mindmap":null}'], ['{"mindmap":{"nodes":null}}']])(
    'reads %s as no entries',
    (answer) => {
      expect(parseMindmapAnswer(answer)).toEqual({ llmNodes: [], llmEdges: [] })
    },
  )

  it.each([
    ['{"mindmap":{"nodes":{}}}', 'LLM 返回的导图节点格式不正确'],
    ['{"mindmap":{"nodes":[],"edges":"x"}}', 'LLM 返回的导图连线格式不正确'],
    ['mind map', '未提取到导图 JSON 结果'],
  ])('fails for %s', (answer, message) => {
    expect(() => parseMindmapAnswer(answer)).toThrow(message)
  })
})
