import { describe, expect, it } from 'vitest'
import { buildFallbackMindmap, buildMindmapGraph } from './mindmapGraph'

const edgeIds = (graph: ReturnType<typeof buildMindmapGraph>) => graph.edges.map((edge) => edge.id)

describe('buildMindmapGraph', () => {
  it('builds each node at the origin with the fixed look', () => {
    const graph = buildMindmapGraph([{ id: 'r', label: '根', parentId: null }], [])
    expect(graph).toEqual({
      nodes: [
        {
          id: 'r',
          position: { x: 0, y: 0 },
          data: { label: '根' },
          style: {
            opacity: 0,
            borderRadius: 8,
            border: '1px solid #E2E8F0',
            background: '#FFFFFF',
            color: '#334155',
            fontSize: 13,
            padding: '10px 16px',
            minWidth: 140,
            maxWidth: 280,
            whiteSpace: 'normal',
            lineHeight: 1.5,
            boxShadow: '0 1px 3px rgba(15, 23, 42, 0.05), 0 1px 2px rgba(15, 23, 42, 0.1)',
            fontWeight: 500,
            transition: 'all 0.5s ease-out',
          },
        },
      ],
      edges: [],
    })
  })

  it('adds given edges first, then parent edges, each once and only between known nodes', () => {
    const graph = buildMindmapGraph(
      [
        { id: 'r', label: '根', parentId: null },
        { id: 'a', label: '甲', parentId: 'r' },
        { id: 'b', label: '乙', parentId: 'r' },
        { id: 'c', label: '丙', parentId: ' r' },
        { id: 'd', label: '丁', parentId: 'ghost' },
      ],
      [
        { source: 'a', target: 'b' },
        { source: 'r', target: 'a' },
        { source: 'r', target: 'nobody' },
      ],
    )
    expect(edgeIds(graph)).toEqual(['a->b', 'r->a', 'r->b'])
    expect(graph.edges[0]).toEqual({
      id: 'a->b',
      source: 'a',
      target: 'b',
      animated: false,
      type: 'default',
      style: { stroke: '#CBD5E1', strokeWidth: 1.5 },
    })
  })
})

describe('buildFallbackMindmap', () => {
  it('makes a star of the degraded outline under its heading', () => {
    const graph = buildFallbackMindmap('# 课程大纲（降级生成）\n\n1. 第一句\n2. 第二句')
    expect(graph.nodes.map((node) => [node.id, node.data.label])).toEqual([
      ['fallback-1', '课程大纲（降级生成）'],
      ['fallback-2', '第一句'],
      ['fallback-3', '第二句'],
    ])
    expect(edgeIds(graph)).toEqual(['fallback-1->fallback-2', 'fallback-1->fallback-3'])
  })

  it.each([
    [
      'a compact JSON outline',
      '[{"time":"00:00:00","title":"一"}]',
      ['[{"time":"00:00:00","title":"一"}]'],
    ],
    ['lines of markers only', '###\n- 1.\n  * 正文 ', ['节点 1', '节点 2', '正文']],
    [
      'more than twelve lines',
      Array.from({ length: 15 }, (_, i) => `行${i + 1}`).join('\n'),
      Array.from({ length: 12 }, (_, i) => `行${i + 1}`),
    ],
    ['an empty outline', ' \n ', []],
  ])('reads %s', (_, outline, labels) => {
    expect(buildFallbackMindmap(outline).nodes.map((node) => node.data.label)).toEqual(labels)
  })
})
