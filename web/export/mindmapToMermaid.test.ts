import { describe, expect, it } from 'vitest'
import { buildMindmapGraph } from '../course/mindmapGraph'
import { mermaidDiagramText, mermaidInitLine, mindmapToMermaid } from './mindmapToMermaid'

const graph = buildMindmapGraph(
  [
    { id: 'root', label: '信号 "与" 系统', parentId: null },
    { id: 'a', label: 'C# & <T>', parentId: 'root' },
    { id: 'b', label: '第一行\n第二行', parentId: 'root' },
    { id: 'c', label: 'a\\b', parentId: 'a' },
    // A repeated id keeps its node in the diagram; edges to the id reach the first one.
    { id: 'a', label: '重复', parentId: 'root' },
  ],
  [],
)

describe('mindmapToMermaid', () => {
  it('writes every node with Mermaid entity codes and edges between first names', () => {
    expect(mindmapToMermaid(graph)).toBe(
      [
        '',
        '```mermaid',
        mermaidInitLine,
        'graph LR',
        '  node0["信号 #quot;与#quot; 系统"]',
        '  node1["C#35; & #lt;T#gt;"]',
        '  node2["第一行<br/>第二行"]',
        '  node3["a\\b"]',
        '  node4["重复"]',
        '  node0 --> node1',
        '  node0 --> node2',
        '  node1 --> node3',
        '```',
        '',
      ].join('\n'),
    )
  })

  it('names a node by its id when its label is empty', () => {
    const [node] = buildMindmapGraph([{ id: 'only', label: 'x', parentId: null }], []).nodes
    const block = mindmapToMermaid({ nodes: [{ ...node!, data: { label: '' } }], edges: [] })
    expect(block).toContain('  node0["only"]\n')
  })

  it.each([
    ['no graph', undefined],
    ['no nodes', { nodes: [], edges: [] }],
  ])('gives nothing for %s', (_, input) => {
    expect(mindmapToMermaid(input)).toBe('')
  })
})

describe('mermaidDiagramText', () => {
  it.each([
    ['the block of the file', mindmapToMermaid(graph), mermaidInitLine],
    [
      'a BOM and a bare "mermaid" line',
      '\uFEFF```\nMermaid\n\ngraph LR\n  a --> b\n```',
      'graph LR',
    ],
    ['a theme line after the graph line', 'graph LR\n%%{init: {}}%%\n  a --> b', 'graph LR'],
    ['no graph line', '```mermaid\nflowchart TD\n  a --> b\n```', 'flowchart TD'],
  ])('starts %s at its first diagram line', (_, block, first) => {
    const text = mermaidDiagramText(block)
    expect(text.split('\n')[0]).toBe(first)
    expect(text).not.toMatch(/```|^\s*$/m)
  })
})
