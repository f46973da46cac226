import type { MindmapGraph } from '../store/types'

const fence = '```'

/** The theme line shared by the Markdown block and the exported page's renderer. */
export const mermaidInitLine =
  "%%{init: {'theme': 'base', 'themeVariables': { 'primaryColor': '#eef2ff', 'primaryTextColor': '#334155', 'primaryBorderColor': '#818cf8', 'lineColor': '#94a3b8', 'secondaryColor': '#f8fafc', 'tertiaryColor': '#ffffff'}}}%%"

// Mermaid has no backslash escape inside a quoted label: a `"` would end it. Its entity codes
// stand in, "#" first so that the codes themselves are not rewritten.
function mermaidLabel(text: string): string {
  return text
    .replaceAll('#', '#35;')
    .replaceAll('"', '#quot;')
    .replaceAll('<', '#lt;')
    .replaceAll('>', '#gt;')
    .replace(/\r\n|\r|\n/g, '<br/>')
}

/** The mind map as a fenced Mermaid block (left to right); "" without nodes. */
export function mindmapToMermaid(graph: MindmapGraph | null | undefined): string {
  if (!graph || graph.nodes.length === 0) return ''
  const names = new Map<string, string>()
  let text = `\n${fence}mermaid\n${mermaidInitLine}\ngraph LR\n`
  graph.nodes.forEach((node, index) => {
    const name = `node${index}`
    // A repeated id names its first node, as on the canvas.
    if (!names.has(node.id)) names.set(node.id, name)
    const label = node.data.label || node.id
    text += `  ${name}["${mermaidLabel(label)}"]\n`
  })
  for (const edge of graph.edges) {
    const source = names.get(edge.source)
    const target = names.get(edge.target)
    if (source && target) text += `  ${source} --> ${target}\n`
  }
  return `${text}${fence}\n`
}

/** The diagram of a Mermaid block without its fence: from the theme line or the graph line on. */
export function mermaidDiagramText(block: string): string {
  const lines = block
    .split('\n')
    .map((line) => line.replaceAll('\uFEFF', ''))
    .filter(
      (line) =>
        line.trim() !== '' && line.trim().toLowerCase() !== 'mermaid' && !line.startsWith(fence),
    )
  const init = lines.findIndex((line) => line.trimStart().startsWith('%%{init'))
  const graph = lines.findIndex((line) => line.startsWith('graph '))
  const start = init >= 0 && (graph < 0 || init < graph) ? init : Math.max(graph, 0)
  return lines.slice(start).join('\n').trim()
}
