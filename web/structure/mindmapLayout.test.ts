import { describe, expect, it } from 'vitest'
import { buildMindmapGraph } from '../course/mindmapGraph'
import { canvasNodes, type CanvasNode, layoutNodes } from './mindmapLayout'

type Spec = [id: string, parent: string | null, height?: number]

/** The graph's canvas nodes as the canvas reports them once measured (160 px wide). */
function measured(specs: Spec[]) {
  const graph = buildMindmapGraph(
    specs.map(([id, parentId]) => ({ id, label: id, parentId })),
    [],
  )
  const heights = new Map(specs.map(([id, , height]) => [id, height ?? 40]))
  const nodes: CanvasNode[] = canvasNodes(graph).map((node) => ({
    ...node,
    measured: { width: 160, height: heights.get(node.id)! },
  }))
  return { nodes, edges: graph.edges }
}

function boxes(specs: Spec[], extraEdges: { source: string; target: string }[] = []) {
  const { nodes, edges } = measured(specs)
  const placed = layoutNodes(nodes, [...edges, ...extraEdges])!
  return new Map(placed.map((node) => [node.id, { ...node.position, node }]))
}

describe('layoutNodes', () => {
  it('keeps a tree in its stored order, top to bottom, each level 100 px right of the last', () => {
    const placed = boxes([
      ['root', null],
      ['c1', 'root'],
      ['c2', 'root'],
      ['c3', 'root'],
      ['c1a', 'c1', 70],
      ['c1b', 'c1'],
      ['c3a', 'c3'],
    ])
    const y = (id: string) => placed.get(id)!.y
    expect(y('c1')).toBeLessThan(y('c2'))
    expect(y('c2')).toBeLessThan(y('c3'))
    expect(y('c1a')).toBeLessThan(y('c1b'))
    expect(y('c1b')).toBeLessThan(y('c3a'))
    expect(placed.get('c1')!.x - placed.get('root')!.x).toBe(160 + 100)
    expect(placed.get('c1a')!.x - placed.get('c1')!.x).toBe(160 + 100)
    // A taller box pushes its neighbour down: 40 px between the boxes of one rank.
    expect(y('c1b') - (y('c1a') + 70)).toBe(40)
    expect([...placed.values()].every(({ node }) => node.style?.opacity === 1)).toBe(true)
  })

  it('puts nodes without edges in one column, 40 px apart', () => {
    const placed = boxes([
      ['a', null],
      ['b', null, 60],
      ['c', null],
    ])
    expect(new Set([...placed.values()].map((box) => box.x)).size).toBe(1)
    expect(placed.get('b')!.y - (placed.get('a')!.y + 40)).toBe(40)
    expect(placed.get('c')!.y - (placed.get('b')!.y + 60)).toBe(40)
  })

  it('lays out a node with two parents and ignores edges to ids not on the canvas', () => {
    const placed = boxes(
      [
        ['r', null],
        ['a', 'r'],
        ['b', 'r'],
        ['shared', 'a'],
      ],
      [
        { source: 'b', target: 'shared' },
        { source: 'a', target: 'missing' },
      ],
    )
    expect([...placed.keys()].sort()).toEqual(['a', 'b', 'r', 'shared'])
    expect(placed.get('shared')!.x - placed.get('a')!.x).toBe(260)
  })

  it('waits while a box has no size yet', () => {
    const { nodes, edges } = measured([
      ['r', null],
      ['a', 'r'],
    ])
    expect(layoutNodes([nodes[0]!, { ...nodes[1]!, measured: undefined }], edges)).toBeNull()
    expect(layoutNodes([], edges)).toBeNull()
  })
})
