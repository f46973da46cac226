// The mind map on a read-only canvas: laid out left to right once its boxes are measured, then
// fitted. Loaded on first use; each mount is its own canvas with its own viewport.
import '@xyflow/react/dist/style.css'
import {
  Background,
  BackgroundVariant,
  Controls,
  ReactFlow,
  ReactFlowProvider,
  useEdgesState,
  useNodesState,
  useReactFlow,
} from '@xyflow/react'
import { useEffect, useRef, useState } from 'react'
import type { MindmapGraph } from '../store/types'
import { canvasEdges, canvasNodes, type CanvasNode, layoutNodes } from './mindmapLayout'

const fitDelayMs = 50

function Canvas({ mindmap }: { mindmap: MindmapGraph }) {
  const [nodes, setNodes, onNodesChange] = useNodesState<CanvasNode>(canvasNodes(mindmap))
  const [edges, setEdges] = useEdgesState(canvasEdges(mindmap))
  const { fitView } = useReactFlow()
  // A new graph object (a regeneration) is handed over in the same render, so the layout below
  // never places the old graph's boxes under the new graph's name.
  const [shown, setShown] = useState(mindmap)
  if (shown !== mindmap) {
    setShown(mindmap)
    setNodes(canvasNodes(mindmap))
    setEdges(canvasEdges(mindmap))
  }
  const laidOut = useRef<MindmapGraph | null>(null)
  // The fit outlives the render that placed the nodes; only unmounting cancels it.
  const fitTimer = useRef<ReturnType<typeof setTimeout>>(undefined)
  useEffect(() => () => clearTimeout(fitTimer.current), [])

  useEffect(() => {
    if (laidOut.current === shown) return
    const expected = canvasNodes(shown)
    if (expected.length === 0 || nodes.length !== expected.length) return
    const placed = layoutNodes(nodes, shown.edges)
    if (!placed) return
    laidOut.current = shown
    setNodes(placed)
    clearTimeout(fitTimer.current)
    fitTimer.current = setTimeout(() => void fitView({ padding: 0.1, duration: 600 }), fitDelayMs)
  }, [nodes, shown, setNodes, fitView])

  return (
    <ReactFlow
      className="orvanta-mindmap"
      nodes={nodes}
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
