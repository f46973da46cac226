import { failureText } from '../common/failure'
import { useTopicStore } from '../store/topicStore'
import type { ChunkDigest, GenerationProgress, Topic, TranscriptSegment } from '../store/types'
import { captureOutlineFrames } from './frameCapture'
import { parseOutlineTree, walkOutline } from './outlineTree'
import { generateMindmap, generateOutline } from './pipeline'

const busyAudioStatuses = new Set(['extracting', 'uploading', 'transcribing'])

function findTopic(topicId: string): Topic | undefined {
  return useTopicStore.getState().topics.find((topic) => topic.id === topicId)
}

function write(topicId: string, patch: Partial<Topic>) {
  useTopicStore.getState().updateTopic(topicId, patch)
}

function progressWriter(topicId: string) {
  return (record: GenerationProgress) => write(topicId, { outlineProgress: record })
}

/** True while the topic's audio is on its way to a transcript or any of its runs is generating. */
export function isTopicBusy(topic: Topic | null | undefined): boolean {
  if (!topic) return false
  return (
    busyAudioStatuses.has(topic.audioStatus) ||
    topic.outlineStatus === 'generating' ||
    topic.mindmapStatus === 'generating' ||
    topic.enhanceStatus === 'generating'
  )
}

/** Runs the outline and stores it; gives the outline text and digests the mind map needs. */
async function runOutline(
  topicId: string,
  segments: readonly TranscriptSegment[],
  prompt: string | undefined,
  writeDigests: boolean,
): Promise<{ outline: string; digests: ChunkDigest[] }> {
  try {
    const result = await generateOutline(segments, { onProgress: progressWriter(topicId), prompt })
    write(topicId, {
      outline: result.outline,
      // An absent member clears its field: a map_error leaves no digest behind.
      ...(writeDigests
        ? { contextDigest: result.contextDigest, transcriptChunks: result.transcriptChunks }
        : {}),
      outlineStatus: result.success ? 'done' : 'error',
      outlineError: result.errorMessage ?? null,
      outlineProgress: null,
    })
    return { outline: result.outline, digests: result.contextDigest?.chunkDigests ?? [] }
  } catch (failure) {
    write(topicId, {
      outlineStatus: 'error',
      outlineError: failureText(failure),
      outlineProgress: null,
    })
    return { outline: '', digests: [] }
  }
}

async function runMindmap(
  topicId: string,
  outline: string,
  digests: readonly ChunkDigest[],
  prompt: string | undefined,
) {
  try {
    const result = await generateMindmap(outline, digests, {
      onProgress: progressWriter(topicId),
      prompt,
    })
    write(topicId, {
      mindmap: result.mindmap,
      mindmapStatus: result.success ? 'done' : 'error',
      mindmapError: result.errorMessage ?? null,
      outlineProgress: null,
    })
  } catch (failure) {
    write(topicId, {
      mindmapStatus: 'error',
      mindmapError: failureText(failure),
      outlineProgress: null,
    })
  }
}

/**
 * The first generation after a transcription: the outline run, then the mind-map run on its
 * outline (the degraded one included), both with the default instructions. Never rejects.
 */
export async function generateOutlineAndMindmap(
  topicId: string,
  segments: readonly TranscriptSegment[],
): Promise<void> {
  write(topicId, {
    outlineStatus: 'generating',
    outlineError: null,
    outlineProgress: { stage: 'map', current: 0, total: 0, message: '准备生成大纲...' },
  })
  const { outline, digests } = await runOutline(topicId, segments, undefined, true)
  if (outline.trim() === '') {
    write(topicId, {
      mindmapStatus: 'error',
      mindmapError: '未生成大纲，无法生成导图',
      outlineProgress: null,
    })
    return
  }
  write(topicId, {
    mindmapStatus: 'generating',
    mindmapError: null,
    outlineProgress: { stage: 'mindmap', message: '准备生成导图...' },
  })
  await runMindmap(topicId, outline, digests, undefined)
}

/**
 * Regenerates the outline from the topic's transcript. A given instruction (the empty text
 * included) is remembered as `outlinePrompt`; without one the remembered one is used. The digests,
 * chunks and mind map of the earlier run stay. Never rejects.
 */
export async function regenerateOutline(topicId: string, customPrompt?: string): Promise<void> {
  const topic = findTopic(topicId)
  if (!topic || !topic.transcripts?.length) return
  write(topicId, {
    outlineStatus: 'generating',
    outlineError: null,
    outlineProgress: { stage: 'map', current: 0, total: 0, message: '准备重生成大纲...' },
    ...(customPrompt === undefined ? {} : { outlinePrompt: customPrompt }),
  })
  await runOutline(topicId, topic.transcripts, customPrompt ?? topic.outlinePrompt, false)
}

/**
 * Regenerates the mind map from the topic's outline and digests, remembering a given instruction
 * as `mindmapPrompt`. Never rejects.
 */
export async function regenerateMindmap(topicId: string, customPrompt?: string): Promise<void> {
  const topic = findTopic(topicId)
  if (!topic || !topic.outline) return
  write(topicId, {
    mindmapStatus: 'generating',
    mindmapError: null,
    outlineProgress: { stage: 'mindmap', message: '准备重生成导图...' },
    ...(customPrompt === undefined ? {} : { mindmapPrompt: customPrompt }),
  })
  await runMindmap(
    topicId,
    topic.outline,
    topic.contextDigest?.chunkDigests ?? [],
    customPrompt ?? topic.mindmapPrompt,
  )
}

/**
 * Captures a frame of the stored video at every distinct outline time and keeps the outline tree
 * with its frames in `enhancedOutline` (memory only). Never rejects.
 */
export async function enhanceOutline(topicId: string): Promise<void> {
  const topic = findTopic(topicId)
  if (!topic || !topic.outline || !topic.videoFileId) return
  write(topicId, {
    enhanceStatus: 'generating',
    enhanceError: null,
    enhanceProgress: { stage: 'extract', current: 0, total: 0, message: '准备扫描视频关键帧...' },
  })
  try {
    const tree = parseOutlineTree(topic.outline)
    const frames = await captureOutlineFrames(topic, tree, (done, total) =>
      write(topicId, {
        enhanceProgress: {
          stage: 'extract',
          current: done,
          total,
          message: `抽取视频画面 (${done}/${total})...`,
        },
      }),
    )
    if (frames.size === 0) throw new Error('未找到可提取的时间戳节点')
    for (const node of walkOutline(tree)) {
      const frame = frames.get(node.id)
      if (frame === undefined) continue
      node.snapshotBase64 = frame
      node.enhancedSummary = node.summary || node.title
    }
    write(topicId, { enhancedOutline: tree, enhanceStatus: 'done', enhanceProgress: null })
  } catch (failure) {
    write(topicId, {
      enhanceStatus: 'error',
      enhanceError: failureText(failure),
      enhanceProgress: null,
    })
    console.error('增强大纲失败:', failure)
  }
}
