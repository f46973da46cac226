import { describe, expect, it } from 'vitest'
import {
  buildMapUserPrompt,
  buildMindmapUserPrompt,
  buildReduceUserPrompt,
  defaultMindmapPrompt,
  defaultOutlinePrompt,
} from './prompts'

const digests = [
  {
    id: 'a',
    startTime: 0,
    endTime: 60,
    summary: '开场',
    keyPoints: ['目标', '安排'],
    keywords: ['k'],
  },
  { id: 'b', startTime: 55.5, endTime: 120.25, summary: '矩阵', keyPoints: [], keywords: [] },
]

describe('buildMapUserPrompt', () => {
  it('holds only the chunk before any digest', () => {
    expect(buildMapUserPrompt('[0s-5s] 你好', [])).toBe('【当前转写片段】\n[0s-5s] 你好')
  })

  it('lists every earlier digest with its times in shortest form', () => {
    expect(buildMapUserPrompt('T', digests)).toBe(
      '【当前转写片段】\nT\n\n【前面的片段摘要参考】\n' +
        '为了保证整体大纲的颗粒度、连贯性和风格的全局统一，请参考目前为止所有前序片段的提取结果：\n' +
        '- [0s - 60s] 摘要: 开场\n  要点: 目标, 安排\n' +
        '- [55.5s - 120.25s] 摘要: 矩阵\n  要点: ',
    )
  })
})

describe('buildReduceUserPrompt', () => {
  it.each([
    [undefined, defaultOutlinePrompt],
    ['   ', defaultOutlinePrompt],
    ['  只要三章  ', '只要三章'],
  ])('uses the instruction %j as %j, then one block per digest', (prompt, instruction) => {
    expect(buildReduceUserPrompt(digests, prompt)).toBe(
      `${instruction}\n\n以下是分段提取的核心信息：\n` +
        '[片段 0s - 60s]\n摘要: 开场\n要点: 目标, 安排\n\n' +
        '[片段 55.5s - 120.25s]\n摘要: 矩阵\n要点: ',
    )
  })
})

describe('buildMindmapUserPrompt', () => {
  it('indents a JSON outline and lists the digests', () => {
    expect(buildMindmapUserPrompt('[{"title":"一"}]', digests)).toBe(
      `${defaultMindmapPrompt}\n\n课程大纲：\n[\n  {\n    "title": "一"\n  }\n]\n\n全局摘要与要点参考：\n` +
        '[0s - 60s] 开场\n[55.5s - 120.25s] 矩阵',
    )
  })

  it('keeps a Markdown outline as stored and ends with a line feed without digests', () => {
    expect(buildMindmapUserPrompt('# 大纲\n1. 一', [], ' 自定 ')).toBe(
      '自定\n\n课程大纲：\n# 大纲\n1. 一\n\n全局摘要与要点参考：\n',
    )
  })
})
