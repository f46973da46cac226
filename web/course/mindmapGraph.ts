import type { MindmapEdge, MindmapGraph, MindmapNode, MindmapNodeStyle } from '../store/types'
import type { LlmMindmapEdge, LlmMindmapNode } from './types'

/** At most this many outline lines become nodes of the fallback graph. */
const fallbackNodeLimit = 12

function nodeStyle(): MindmapNodeStyle {
  return {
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
  }
}

/** The empty mind map. */
export function emptyMindmap(): MindmapGraph {
  return { nodes: [], edges: [] }
}

/**
 * The canvas graph of the model's nodes and edges: the given edges first, then one edge per
 * `parentId`; an edge stays only when both ends are node ids and its id is new.
 */
export function buildMindmapGraph(
  nodes: readonly LlmMindmapNode[],
  edges: readonly LlmMindmapEdge[],
): MindmapGraph {
  const ids = new Set<unknown>(nodes.map((node) => node.id))
  const graphNodes: MindmapNode[] = nodes.map((node) => ({
    id: node.id,
    position: { x: 0, y: 0 },
    data: { label: node.label },
    style: nodeStyle(),
  }))
  const graphEdges: MindmapEdge[] = []
  const edgeIds = new Set<string>()
  const addEdge = (source: unknown, target: string) => {
    if (!ids.has(source) || !ids.has(target)) return
    const id = `${String(source)}->${target}`
    if (edgeIds.has(id)) return
    edgeIds.add(id)
    graphEdges.push({
      id,
      source: String(source),
      target,
      animated: false,
      type: 'default',
      style: { stroke: '#CBD5E1', strokeWidth: 1.5 },
    })
  }
  for (const edge of edges) addEdge(edge.source, edge.target)
  for (const node of nodes) {
    if (node.parentId !== null && node.parentId !== undefined && node.parentId !== '') {
      addEdge(node.parentId, node.id)
    }
  }
  return { nodes: graphNodes, edges: graphEdges }
}

/** A star-shaped graph of the outline's first lines, standing in when the model gave none. */
export function buildFallbackMindmap(outline: string): MindmapGraph {
  const lines = outline
    .split('\n')
    .map((line) => line.trim())
    .filter((line) => line !== '')
    .slice(0, fallbackNodeLimit)
  if (lines.length === 0) return emptyMindmap()
  const nodes: LlmMindmapNode[] = lines.map((line, index) => {
    const k = index + 1
    const label = line.replace(/^[-*#\d.\s]+/, '').trim()
    return {
      id: `fallback-${k}`,
      label: label || `节点 ${k}`,
      parentId: k === 1 ? null : 'fallback-1',
    }
  })
  const edges = nodes.slice(1).map((node) => ({ source: 'fallback-1', target: node.id }))
  return buildMindmapGraph(nodes, edges)
}
