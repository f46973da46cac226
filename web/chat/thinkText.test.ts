import { describe, expect, it } from 'vitest'
import {
  splitStreamingThink,
  splitThinking,
  stripThinkTags,
  trimPartialThinkTag,
} from './thinkText'

describe('stripThinkTags', () => {
  it.each([
    ['tags in any case, with attributes', '<THINK data-x="1">a</Think> b', 'a b'],
    ['a dangling closing half on its own last line', '答案\n</think', '答案'],
    ['a dangling opening half with blanks', '答案\n  < think  ', '答案'],
    ['a dangling tag end at a line start', '甲\n/think>  乙', '甲\n\n乙'],
    ['a dangling tag end at the start', 'think>\n正文', '正文'],
    ['the word inside a sentence', 'I think so < 3', 'I think so < 3'],
  ])('%s', (_case, input, expected) => {
    expect(stripThinkTags(input)).toBe(expected)
  })
})

describe('splitThinking', () => {
  it.each([
    ['empty text', '  \n ', '', ''],
    [
      'two blocks with text between',
      '<think> 一 </think>中间<think>二</think>结尾',
      '一\n\n二',
      '中间结尾',
    ],
    ['an empty block beside a full one', '<think></think><think>二</think>答', '二', '答'],
    ['only an unclosed opening tag', '<think>还在想的内容', '', '还在想的内容'],
    ['a trailing dangling "</think"', '正文\n</think', '', '正文'],
    ['full-width and plain colons', '思考：A\n回答: B', 'A', 'B'],
    ['"#" headings with the long labels', '## 思考过程: A\n# 最终回答：B', 'A', 'B'],
    ['preamble before the thinking heading', '好的。\n推理：A\n结论：B', 'A', 'B'],
    ['an answer heading before the thinking heading', '回答：B\n思考：A', '', '回答：B\n思考：A'],
    ['a heading label inside a line', '我的思考：A\n回答：B', '', '我的思考：A\n回答：B'],
    ['a thinking heading alone', '分析：A', '', '分析：A'],
  ])('%s', (_case, input, thinking, answer) => {
    expect(splitThinking(input)).toEqual({ thinking, answer })
  })
})

describe('trimPartialThinkTag', () => {
  it.each([
    ['a final "<"', 'a <', 'a '],
    ['the start of an opening tag', 'word <thi', 'word '],
    ['the start of a closing tag with blanks', 'x < / THIN', 'x '],
    ['an opening tag with attribute text so far', 'x <think a="1', 'x '],
    ['a comparison', 'a < b', 'a < b'],
    ['another tag', 'x <thinking', 'x <thinking'],
    ['a finished tag', 'x <think>', 'x <think>'],
    ['no "<"', 'plain', 'plain'],
  ])('%s', (_case, input, expected) => {
    expect(trimPartialThinkTag(input)).toBe(expected)
  })
})

describe('splitStreamingThink', () => {
  it('shows each streamed piece of reasoning once, then the answer', () => {
    const pieces = ['<think>plan', ' more', '</think>The answer.']
    const seen = pieces.map((_, i) => splitStreamingThink(pieces.slice(0, i + 1).join('')))
    expect(seen).toEqual([
      { thinking: 'plan', answer: '' },
      { thinking: 'plan more', answer: '' },
      { thinking: 'plan more', answer: 'The answer.' },
    ])
  })

  it.each([
    ['a tag still arriving', 'word <thi', 'word', ''],
    ['a comparison in the answer', 'a < b and more', 'a < b and more', ''],
    ['a final "<"', 'ends with <', 'ends with', ''],
    ['blocks joined by one line feed', '<think>a</think>x<think>b</think>y', 'xy', 'a\nb'],
    ['an unclosed block after a closed one', '<think>a</think>x<Think k=v>b</think', 'x', 'a\nb'],
    ['a half closing tag inside the reasoning', '<think>plan</thi', '', 'plan'],
    ['a stray closing tag in the answer', 'x</think>y', 'xy', ''],
  ])('%s', (_case, input, answer, thinking) => {
    expect(splitStreamingThink(input)).toEqual({ answer, thinking })
  })
})
