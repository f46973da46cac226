// The page side of the structure benchmark, built into one script and run in Chromium and in the
// host's page: the map mounted and laid out, our layout pass beside dagre alone, and the two
// exports beside stock turndown and marked.
import dagre from '@dagrejs/dagre'
import { marked } from 'marked'
import { createRoot } from 'react-dom/client'
import TurndownService from 'turndown'
import { notesHtmlToJson, notesJsonToHtml } from '../../web/course/notesSchema'
import {
  buildHtmlBody,
  buildMarkdownDocument,
  type ExportInput,
  outlineAsMarkdown,
} from '../../web/export/exportDocument'
import { buildExportPage } from '../../web/export/exportPage'
import type { MindmapGraph } from '../../web/store/types'
import {
  canvasNodes,
  type CanvasNode,
  layoutNodes,
  layoutOrder,
  layoutSettings,
} from '../../web/structure/mindmapLayout'
import MindmapRenderer from '../../web/structure/MindmapRenderer'

const frame = () => new Promise((resolve) => requestAnimationFrame(resolve))

/** Mounts the map in a 1200 × 800 box; resolves with ms from mount to every box laid out. */
export async function mountToVisible(
  graph: MindmapGraph,
): Promise<{ ms: number; sizes: CanvasNode[] }> {
  const box = document.createElement('div')
  box.style.cssText =
    'position:fixed;left:0;top:0;width:1200px;height:800px;z-index:1000;background:#fff'
  document.body.append(box)
  const root = createRoot(box)
  const count = canvasNodes(graph).length
  const start = performance.now()
  root.render(<MindmapRenderer mindmap={graph} />)
  let ms: number
  for (;;) {
    await frame()
    const nodes = [...box.querySelectorAll<HTMLElement>('.react-flow__node')]
    if (nodes.length === count && nodes.every((node) => node.style.opacity === '1')) {
      ms = performance.now() - start
      break
    }
  }
  const sizes = canvasNodes(graph).map((node) => {
    const element = box.querySelector<HTMLElement>(
      `.react-flow__node[data-id="${CSS.escape(node.id)}"]`,
    )!
    return { ...node, measured: { width: element.offsetWidth, height: element.offsetHeight } }
  })
  root.unmount()
  box.remove()
  return { ms, sizes }
}

/** One layout pass of ours and one of dagre alone on the same measured boxes, in ms. */
export function layoutRound(graph: MindmapGraph, sizes: CanvasNode[], oursFirst: boolean) {
  const ours = () => {
    const start = performance.now()
    const placed = layoutNodes(sizes, graph.edges)
    if (!placed) throw new Error('not laid out')
    return performance.now() - start
  }
  const alone = () => {
    const start = performance.now()
    const g = new dagre.graphlib.Graph()
    g.setGraph({ ...layoutSettings })
    g.setDefaultEdgeLabel(() => ({}))
    for (const node of sizes)
      g.setNode(node.id, { width: node.measured!.width, height: node.measured!.height })
    for (const edge of graph.edges) g.setEdge(edge.source, edge.target)
    dagre.layout(g, layoutOrder(graph.edges))
    return performance.now() - start
  }
  if (oursFirst) {
    const a = ours()
    return { ours: a, dagre: alone() }
  }
  const b = alone()
  return { ours: ours(), dagre: b }
}

let course: ExportInput | undefined

/** Keeps the course for the export rounds; the notes as the editor would hand them over. */
export function prepareCourse(
  title: string,
  outline: string,
  notes: string,
  mindmap: MindmapGraph,
) {
  const editorJson = notesHtmlToJson(notes)
  const editorHtml = notesJsonToHtml(editorJson)
  course = {
    title,
    outline,
    mindmap,
    editorHtml,
    editorJson,
    selected: new Set(['outline', 'note', 'mindmap']),
  }
  return { notesBytes: editorHtml.length, outlineBytes: outline.length }
}

const time = (work: () => unknown) => {
  const start = performance.now()
  work()
  return performance.now() - start
}

/** Both exports of the course and their references, in ms; `order` alternates the pairs. */
export function exportRound(oursFirst: boolean) {
  if (!course) throw new Error('no course')
  const input = course
  const markdown = () => time(() => buildMarkdownDocument(input))
  const html = () => time(() => buildExportPage(input.title, buildHtmlBody(input)))
  // The least each format needs: stock turndown on the notes; stock marked on the outline and
  // one parse and serialisation of the notes, which any rewrite of them must do.
  const turndown = () => time(() => new TurndownService().turndown(input.editorHtml))
  const parse = () =>
    time(() => {
      marked.parse(outlineAsMarkdown(input.outline), { async: false })
      return new DOMParser().parseFromString(input.editorHtml, 'text/html').body.innerHTML
    })
  if (oursFirst)
    return { markdown: markdown(), turndown: turndown(), html: html(), marked: parse() }
  const t = turndown()
  const m = parse()
  return { markdown: markdown(), turndown: t, html: html(), marked: m }
}
