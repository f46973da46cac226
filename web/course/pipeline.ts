import { callLlmOnce } from '../llm/callLlmOnce'
import { failureText, messageOf } from '../common/failure'
import type { ChunkDigest, GenerationProgress, TranscriptSegment } from '../store/types'
import { chunkTranscript } from './chunking'
import { parseMapAnswer, parseMindmapAnswer, parseReduceAnswer } from './jsonAnswer'
import { buildFallbackMindmap, buildMindmapGraph, emptyMindmap } from './mindmapGraph'
import {
  buildMapUserPrompt,
  buildMindmapUserPrompt,
  buildReduceUserPrompt,
  mapSystemPrompt,
  mindmapSystemPrompt,
  reduceSystemPrompt,
} from './prompts'
import type { MindmapResult, OutlineResult } from './types'

/** Options of the two structuring runs. */
export interface GenerationOptions {
  onProgress?: (progress: GenerationProgress) => void
  /** Replaces the default instruction when not blank. */
  prompt?: string
}

const degradedOutlineHeading = '# 课程大纲（降级生成）'
const degradedPieceLimit = 6
const degradedFirstTextLength = 50

/**
 * A Markdown outline made from the transcript alone, standing in when the model failed: the
 * first sentences of the transcript as a numbered list; "" when the transcript has no text.
 */
export function buildDegradedOutline(segments: readonly TranscriptSegment[]): string {
  const texts = segments.map((segment) => segment.text.trim()).filter((text) => text !== '')
  let pieces = texts
    .join('。')
    .split(/[。！？.!?]/)
    .map((piece) => piece.trim())
    .filter((piece) => piece.length >= 2)
    .slice(0, degradedPieceLimit)
  if (pieces.length === 0) {
    const first = texts[0]
    if (first === undefined) return ''
    pieces = [first.slice(0, degradedFirstTextLength)]
  }
  return [
    degradedOutlineHeading,
    '',
    ...pieces.map((piece, index) => `${index + 1}. ${piece}`),
  ].join('\n')
}

/**
 * The map/reduce outline run: one digest per chunk, strictly in order, then the outline with the
 * global summary. Never rejects: every failure ends in a result with `success` false and a
 * degraded outline where the transcript has text.
 */
export async function generateOutline(
  segments: readonly TranscriptSegment[],
  options: GenerationOptions = {},
): Promise<OutlineResult> {
  const { onProgress } = options
  if (segments.length === 0) {
    return {
      success: false,
      failedStage: 'outline_error',
      errorMessage: '缺少转写文本，无法生成',
      outline: '',
    }
  }
  const transcriptChunks = chunkTranscript(segments)
  const digests: ChunkDigest[] = []
  let mapError: string | undefined
  for (const [index, chunk] of transcriptChunks.entries()) {
    const i = index + 1
    const n = transcriptChunks.length
    onProgress?.({
      stage: 'map',
      current: i,
      total: n,
      message: `正在提取片段核心要点 (${i}/${n})...`,
    })
    try {
      const answer = await callLlmOnce(mapSystemPrompt, buildMapUserPrompt(chunk.text, digests))
      digests.push(parseMapAnswer(answer, chunk))
    } catch (failure) {
      // A relay rejection is a bare text and carries no message of its own.
      mapError = messageOf(failure) ?? 'Map阶段未知错误'
      break
    }
  }
  if (digests.length === 0) {
    return {
      success: false,
      failedStage: 'map_error',
      errorMessage: mapError || '摘要提取失败',
      outline: buildDegradedOutline(segments),
      transcriptChunks,
    }
  }

  onProgress?.({ stage: 'reduce', message: '正在全局汇总要点并生成大纲...' })
  try {
    const answer = await callLlmOnce(
      reduceSystemPrompt,
      buildReduceUserPrompt(digests, options.prompt),
    )
    const { outline, globalSummary } = parseReduceAnswer(answer)
    return {
      success: true,
      outline,
      contextDigest: { globalSummary, chunkDigests: digests, outlineSourceVersion: Date.now() },
      transcriptChunks,
    }
  } catch (failure) {
    return {
      success: false,
      failedStage: 'reduce_error',
      errorMessage: messageOf(failure) || 'Reduce阶段未知错误',
      outline: buildDegradedOutline(segments),
      transcriptChunks,
      contextDigest: { globalSummary: '', chunkDigests: digests, outlineSourceVersion: Date.now() },
    }
  }
}

/**
 * The mind-map run over an outline and the run's digests. Never rejects: a failure ends in a
 * result with `success` false and the fallback graph of the outline.
 */
export async function generateMindmap(
  outline: string,
  digests: readonly ChunkDigest[],
  options: GenerationOptions = {},
): Promise<MindmapResult> {
  if (outline.trim() === '') {
    return {
      success: false,
      failedStage: 'mindmap_error',
      errorMessage: '缺少大纲文本，无法生成导图',
      mindmap: emptyMindmap(),
    }
  }
  options.onProgress?.({ stage: 'mindmap', message: '正在将大纲转化为思维导图节点...' })
  try {
    const answer = await callLlmOnce(
      mindmapSystemPrompt,
      buildMindmapUserPrompt(outline, digests, options.prompt),
    )
    const { llmNodes, llmEdges } = parseMindmapAnswer(answer)
    return {
      success: true,
      mindmap:
        llmNodes.length > 0 ? buildMindmapGraph(llmNodes, llmEdges) : buildFallbackMindmap(outline),
    }
  } catch (failure) {
    return {
      success: false,
      failedStage: 'mindmap_error',
      errorMessage: failureText(failure),
      mindmap: buildFallbackMindmap(outline),
    }
  }
}
