import type { ContextDigest, MindmapGraph, TranscriptChunk } from '../store/types'

/** One point of a JSON outline. Times are hours:minutes:seconds text. */
export interface OutlineDetail {
  time: string
  content: string
  subDetails: string[]
}

/** One chapter of a JSON outline, as the model is asked to write it (members are not checked). */
export interface OutlineItem {
  time: string
  title: string
  details: OutlineDetail[]
}

/** Stage at which a structuring run failed. */
export type OutlineFailedStage = 'outline_error' | 'map_error' | 'reduce_error'

/** Outcome of `generateOutline`; it never rejects. */
export interface OutlineResult {
  /** True only when MAP made at least one digest and REDUCE succeeded. */
  success: boolean
  /** The model's outline, the degraded outline after a failure, or "" without a transcript. */
  outline: string
  contextDigest?: ContextDigest
  transcriptChunks?: TranscriptChunk[]
  failedStage?: OutlineFailedStage
  errorMessage?: string
}

/** Outcome of `generateMindmap`; it never rejects. */
export interface MindmapResult {
  success: boolean
  /** Always present: the model's graph, the fallback graph or the empty graph. */
  mindmap: MindmapGraph
  failedStage?: 'mindmap_error'
  errorMessage?: string
}

/** A mind-map node as read from the model's answer, before the graph is built. */
export interface LlmMindmapNode {
  id: string
  label: string
  /** The model's value, normally a node id; null when absent. */
  parentId: unknown
}

/** A mind-map edge as read from the model's answer. */
export interface LlmMindmapEdge {
  source: string
  target: string
}
