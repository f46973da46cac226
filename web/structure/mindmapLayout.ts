import dagre from '@dagrejs/dagre'
import type { Edge, Node } from '@xyflow/react'
import { Position } from '@xyflow/react'
import type { MindmapGraph, MindmapNode } from '../store/types'

export type CanvasNode = Node<{ label: string }>

export const layoutSettings = { rankdir: 'LR', nodesep: 40, ranksep: 100 } as const

/**
 * How the layout orders each rank. A map whose nodes have at most one parent each (every map
 * built from parent ids) has no crossings in its depth-first order, which also keeps the stored
 * order top to bottom; the crossing sweeps would only cost time (most of the pass) and turn the
 * chapters upside down. Other graphs keep them.
 */
export function layoutOrder(edges: readonly { source: string; target: string }[]) {
  const targets = new Set<string>()
  for (const edge of edges) {
    if (targets.has(edge.target)) return { disableOptimalOrderHeuristic: false }
    targets.add(edge.target)
  }
  return { disableOptimalOrderHeuristic: true }
}

/**
 * The graph's nodes as the canvas takes them, edges out on the right and in on the left. The
 * canvas keeps one node per id, so a repeated id keeps only its first node; with both copies the
 * counts would never agree and the map would never be laid out.
 */
export function canvasNodes(graph: MindmapGraph): CanvasNode[] {
  const seen = new Set<string>()
  const nodes: CanvasNode[] = []
  for (const node of graph.nodes) {
    if (seen.has(node.id)) continue
    seen.add(node.id)
    nodes.push(canvasNode(node))
  }
  return nodes
}

function canvasNode(node: MindmapNode): CanvasNode {
  return {
    id: node.id,
    position: node.position,
    data: node.data,
    style: { ...node.style },
    sourcePosition: Position.Right,
    targetPosition: Position.Left,
  }
}

/** The stored edges drawn as rounded orthogonal lines in the map's grey. */
export function canvasEdges(graph: MindmapGraph): Edge[] {
  return graph.edges.map((edge) => ({
    id: edge.id,
    source: edge.source,
    target: edge.target,
    animated: edge.animated,
    type: 'smoothstep',
    style: { ...edge.style, stroke: '#94a3b8', strokeWidth: 2 },
  }))
}

/**
 * The nodes placed left to right by their measured sizes and made visible; null while a node
 * still lacks its size (the canvas measures again).
 */
export function layoutNodes(
  nodes: readonly CanvasNode[],
  edges: readonly { source: string; target: string }[],
): CanvasNode[] | null {
  if (nodes.length === 0) return null
  const graph = new dagre.graphlib.Graph()
  graph.setGraph({ ...layoutSettings })
  graph.setDefaultEdgeLabel(() => ({}))
  for (const node of nodes) {
    const width = node.measured?.width
    const height = node.measured?.height
    if (!width || !height) return null
    graph.setNode(node.id, { width, height })
  }
  // An edge to an id that is not on the canvas would add a box of no size to the layout.
  const drawn = edges.filter((edge) => graph.hasNode(edge.source) && graph.hasNode(edge.target))
  for (const edge of drawn) graph.setEdge(edge.source, edge.target)
  dagre.layout(graph, layoutOrder(drawn))
  return nodes.map((node) => {
    const placed = graph.node(node.id)
    const width = node.measured!.width!
    const height = node.measured!.height!
    return {
      ...node,
      position: { x: placed.x - width / 2, y: placed.y - height / 2 },
      style: { ...node.style, opacity: 1 },
    }
  })
}
