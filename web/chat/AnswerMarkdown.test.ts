import { describe, expect, it } from 'vitest'
import { markdownBlocks } from './AnswerMarkdown'

describe('markdownBlocks', () => {
  it.each([
    ['paragraphs', '甲段。\n\n乙段。\n', ['甲段。\n\n', '乙段。\n']],
    [
      'a heading, a table and a fence',
      '# 标题\n| a | b |\n| - | - |\n| 1 | 2 |\n\n```js\nx\n\ny\n```\n尾',
      ['# 标题\n', '| a | b |\n| - | - |\n| 1 | 2 |\n\n', '```js\nx\n\ny\n```\n', '尾'],
    ],
    [
      'a loose list with an indented continuation',
      '1. 一\n\n   续写\n2. 二\n',
      ['1. 一\n\n   续写\n2. 二\n'],
    ],
    [
      'an unclosed fence still arriving',
      '前文\n\n```py\nprint(1)\n',
      ['前文\n\n', '```py\nprint(1)\n'],
    ],
    [
      'reference-style links',
      '见 [讲义][1]。\n\n[1]: https://example.com/a\n',
      ['见 [讲义][1]。\n\n[1]: https://example.com/a\n'],
    ],
    ['nothing', '', ['']],
    ['carriage returns', '甲\r\n\r\n乙', ['甲\r\n\r\n乙']],
  ])('cuts %s into blocks that give the text back', (_case, text, blocks) => {
    expect(markdownBlocks(text).blocks).toEqual(blocks)
  })

  it('gives the same blocks piece by piece as at once', () => {
    const text =
      '## 要点\n\n- 一\n- 二\n\n  续写\n\n| a | b |\n| - | - |\n| 1 | 2 |\n\n```py\nx\n\ny\n```\n\n完。'
    let cut = markdownBlocks('')
    for (let end = 1; end <= text.length; end++) {
      cut = markdownBlocks(text.slice(0, end), cut)
      expect(cut.blocks, text.slice(0, end)).toEqual(markdownBlocks(text.slice(0, end)).blocks)
    }
  })
})
