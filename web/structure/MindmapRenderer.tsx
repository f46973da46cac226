// The mind map on a read-only canvas: laid out left to right once its boxes are measured, then
// fitted. Loaded on first use; each mount is its own canvas with its own viewport.
import '@xyflow/react/dist/style.css'
import {
  applyNodeChanges,
  Background,
  BackgroundVariant,
  Controls,
  type NodeChange,
  ReactFlow,
  ReactFlowProvider,
  useReactFlow,
} from '@xyflow/react'
import { useCallback, useEffect, useMemo, useRef, useState } from 'react'
import type { MindmapGraph } from '../store/types'
import { canvasEdges, canvasNodes, type CanvasNode, layoutNodes } from './mindmapLayout'

const fitDelayMs = 50

/** One graph on the canvas: its boxes as the canvas reports them, and whether they are placed. */
interface CanvasState {
  graph: MindmapGraph
  nodes: CanvasNode[]
  laidOut: boolean
}

const fresh = (graph: MindmapGraph): CanvasState => ({
  graph,
  nodes: canvasNodes(graph),
  laidOut: false,
})

function Canvas({ mindmap }: { mindmap: MindmapGraph }) {
  const [canvas, setCanvas] = useState(() => fresh(mindmap))
  // A new graph object (a regeneration) is handed over in the same render, so the layout below
  // never places the old graph's boxes under the new graph's name.
  if (canvas.graph !== mindmap) setCanvas(fresh(mindmap))
  const edges = useMemo(() => canvasEdges(canvas.graph), [canvas.graph])

  // The boxes are placed in the same update that brings their last size: one render of the whole
  // map fewer than placing them once the measured boxes have been drawn.
  const onNodesChange = useCallback(
    (changes: NodeChange<CanvasNode>[]) =>
      setCanvas((current) => {
        const nodes = applyNodeChanges(changes, current.nodes)
        if (current.laidOut) return { ...current, nodes }
        const placed =
          nodes.length === canvasNodes(current.graph).length &&
          layoutNodes(nodes, current.graph.edges)
        return placed ? { ...current, nodes: placed, laidOut: true } : { ...current, nodes }
      }),
    [],
  )

  const { fitView } = useReactFlow()
  const fit = useRef(fitView)
  fit.current = fitView
  // The fit outlives the render that placed the nodes; only unmounting or a new graph cancels it.
  useEffect(() => {
    if (!canvas.laidOut) return
    const timer = setTimeout(() => void fit.current({ padding: 0.1, duration: 600 }), fitDelayMs)
    return () => clearTimeout(timer)
  }, [canvas.laidOut, canvas.graph])

  return (
    <ReactFlow
      className="orvanta-mindmap"
      nodes={canvas.nodes}
      edges={edges}
      onNodesChange={onNodesChange}
      nodesDraggable={false}
      nodesConnectable={false}
      elementsSelectable={false}
      fitView
      proOptions={{ hideAttribution: true }}
    >
      <Controls showInteractive={false} />
      <Background variant={BackgroundVariant.Dots} gap={18} size={1} color="#E2E8F0" />
    </ReactFlow>
  )
}

/** The mind map filling its container. */
export default function MindmapRenderer({ mindmap }: { mindmap: MindmapGraph }) {
  return (
    <div className="size-full" data-mindmap-canvas="">
      <ReactFlowProvider>
        <Canvas mindmap={mindmap} />
      </ReactFlowProvider>
    </div>
  )
}
