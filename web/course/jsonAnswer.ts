import type { ChunkDigest, TranscriptChunk } from '../store/types'
import type { LlmMindmapEdge, LlmMindmapNode } from './types'

/**
 * The JSON object inside a model answer: from the first "{" to the last "}", with code-fence
 * marks removed and trimmed; undefined when the answer has no such pair.
 */
export function extractJsonBlock(answer: string): string | undefined {
  const start = answer.indexOf('{')
  const end = answer.lastIndexOf('}')
  if (start < 0 || end < start) return undefined
  return answer
    .slice(start, end + 1)
    .replaceAll('```json', '')
    .replaceAll('```', '')
    .trim()
}

/** Removes every comma that stands, after optional white space, before "}" or "]". */
export function repairTrailingCommas(block: string): string {
  return block.replace(/,\s*([}\]])/g, '$1')
}

function readJsonAnswer(answer: string, noBlockMessage: string): Record<string, unknown> {
  const block = extractJsonBlock(answer)
  if (block === undefined) throw new Error(noBlockMessage)
  // The block opens with "{", so whatever parses is an object.
  return JSON.parse(repairTrailingCommas(block)) as Record<string, unknown>
}

function asText(value: unknown): string {
  if (typeof value === 'string') return value
  if (value === null || value === undefined) return ''
  return typeof value === 'object' ? JSON.stringify(value) : String(value)
}

function textList(value: unknown): string[] {
  return Array.isArray(value) ? value.map(asText) : []
}

/** Reads a MAP answer into the digest of `chunk`. */
export function parseMapAnswer(answer: string, chunk: TranscriptChunk): ChunkDigest {
  const parsed = readJsonAnswer(answer, '未提取到 Map JSON 结果')
  return {
    id: chunk.id,
    startTime: chunk.startTime,
    endTime: chunk.endTime,
    summary: asText(parsed.summary),
    keyPoints: textList(parsed.keyPoints),
    keywords: textList(parsed.keywords),
  }
}

/** Reads the REDUCE answer: the outline (compact JSON or trimmed text) and the global summary. */
export function parseReduceAnswer(answer: string): { outline: string; globalSummary: string } {
  const parsed = readJsonAnswer(answer, '未提取到大纲 JSON 结果')
  let outline: string
  if (Array.isArray(parsed.outline)) outline = JSON.stringify(parsed.outline)
  else if (typeof parsed.outline === 'string') outline = parsed.outline.trim()
  else if (parsed.outline === null || parsed.outline === undefined) outline = ''
  else throw new Error('LLM 返回的大纲格式不正确')

  let globalSummary: string
  if (typeof parsed.globalSummary === 'string') globalSummary = parsed.globalSummary.trim()
  else if (parsed.globalSummary === null || parsed.globalSummary === undefined) globalSummary = ''
  else throw new Error('LLM 返回的全局摘要格式不正确')

  if (outline === '' || outline === '[]') throw new Error('LLM 未返回大纲内容')
  return { outline, globalSummary }
}

function entries(value: unknown, message: string): Record<string, unknown>[] {
  if (value === null || value === undefined) return []
  if (!Array.isArray(value)) throw new Error(message)
  return value.filter(
    (entry): entry is Record<string, unknown> => typeof entry === 'object' && entry !== null,
  )
}

/** Reads the mind-map answer into plain node and edge lists; unusable entries are dropped. */
export function parseMindmapAnswer(answer: string): {
  llmNodes: LlmMindmapNode[]
  llmEdges: LlmMindmapEdge[]
} {
  const parsed = readJsonAnswer(answer, '未提取到导图 JSON 结果')
  const mindmap =
    typeof parsed.mindmap === 'object' && parsed.mindmap !== null
      ? (parsed.mindmap as Record<string, unknown>)
      : {}
  const llmNodes: LlmMindmapNode[] = []
  for (const entry of entries(mindmap.nodes, 'LLM 返回的导图节点格式不正确')) {
    if (typeof entry.id !== 'string' || typeof entry.label !== 'string') continue
    const id = entry.id.trim()
    const label = entry.label.trim()
    if (!id || !label) continue
    llmNodes.push({ id, label, parentId: entry.parentId === undefined ? null : entry.parentId })
  }
  const llmEdges: LlmMindmapEdge[] = []
  for (const entry of entries(mindmap.edges, 'LLM 返回的导图连线格式不正确')) {
    if (typeof entry.source !== 'string' || typeof entry.target !== 'string') continue
    const source = entry.source.trim()
    const target = entry.target.trim()
    if (source && target) llmEdges.push({ source, target })
  }
  return { llmNodes, llmEdges }
}
