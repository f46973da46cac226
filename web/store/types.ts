// Record types of the course library. Every subsystem reads and writes them through the topic
// store; the persisted library is the JSON of these records, so field names are part of the format.

/** One recognised utterance. Times are seconds, fractions kept; `endTime` > `startTime`. */
export interface TranscriptSegment {
  id: string
  startTime: number
  endTime: number
  /** Trimmed, never empty. */
  text: string
}

/** A run of rendered transcript lines sent to the model as one piece. */
export interface TranscriptChunk {
  id: string
  /** Seconds: `startTime` of the chunk's first segment. */
  startTime: number
  /** Seconds: `endTime` of the chunk's last segment. */
  endTime: number
  text: string
  /** Length of `text` in UTF-16 code units. */
  charCount: number
}

/** The model's digest of one chunk; `id` is the id of the chunk it summarises. */
export interface ChunkDigest {
  id: string
  startTime: number
  endTime: number
  summary: string
  keyPoints: string[]
  keywords: string[]
}

/** What one outline run leaves for the chat. */
export interface ContextDigest {
  globalSummary: string
  /** In chunk order. */
  chunkDigests: ChunkDigest[]
  /** Milliseconds since the epoch when the run finished. */
  outlineSourceVersion: number
}

/** Fixed look of every mind-map node as built; the canvas fades nodes in once placed. */
export interface MindmapNodeStyle {
  opacity: number
  borderRadius: number
  border: string
  background: string
  color: string
  fontSize: number
  padding: string
  minWidth: number
  maxWidth: number
  whiteSpace: string
  lineHeight: number
  boxShadow: string
  fontWeight: number
  transition: string
}

/** One mind-map box; stored at position 0, 0 and laid out by the canvas. */
export interface MindmapNode {
  id: string
  position: { x: number; y: number }
  data: { label: string }
  style: MindmapNodeStyle
}

/** One parent-to-child link; `id` is the source id, "->" and the target id. */
export interface MindmapEdge {
  id: string
  source: string
  target: string
  animated: boolean
  type: string
  style: { stroke: string; strokeWidth: number }
}

/** The mind map in the shape of the graph canvas; the empty graph has two empty lists. */
export interface MindmapGraph {
  nodes: MindmapNode[]
  edges: MindmapEdge[]
}

/** One point of the in-memory outline tree, optionally carrying a captured frame. */
export interface OutlineNode {
  /** Seven random characters from 0-9 and a-z. */
  id: string
  title: string
  /** Seconds; 0 without a time, NaN for a malformed one. */
  timestamp: number
  summary: string
  children: OutlineNode[]
  /** JPEG data URL of the frame at `timestamp`. */
  snapshotBase64?: string
  enhancedSummary?: string
}

/** Stage of a long generation run: "map", "reduce" and "mindmap" for the outline, "extract" for frames. */
export type GenerationStage = 'map' | 'reduce' | 'mindmap' | 'extract'

/** Progress of a running generation, shown by the structure view. */
export interface GenerationProgress {
  stage: GenerationStage
  /** Step under way from 1; 0 in a run's first record; absent for "reduce" and "mindmap". */
  current?: number
  /** Number of steps; 0 in a run's first record; absent for "reduce" and "mindmap". */
  total?: number
  message: string
}

/** Stage of a transcription run as recorded in its diagnostics. */
export type AsrDebugStage = 'uploading' | 'transcribing' | 'done' | 'upload_error' | 'asr_error'

/** Diagnostics of the last transcription run, fields in the order a run sets them. */
export interface AsrDebug {
  /** Milliseconds since the epoch. */
  startedAt: number
  stage: AsrDebugStage
  tosPutUrl?: string
  tosGetUrl?: string
  /** The URL handed to the speech service; offered again for a re-submission. */
  audioUrl?: string
  uploadStatus?: number
  logId?: string
  submitStatusCode?: string
  submitMessage?: string
  queryStatusCode?: string
  queryMessage?: string
  endedAt?: number
  errorMessage?: string
}

/** One chat message. `id` and `createdAt` are set by `addQAMessage`. */
export interface QAMessage {
  id: string
  /** Milliseconds since the epoch. */
  createdAt: number
  role: 'user' | 'ai'
  content: string
  /** The model's reasoning; answers only. */
  thinking?: string
  /** An image data URL; questions only. */
  attachment?: string
  format: 'plain' | 'markdown'
  status: 'streaming' | 'done' | 'error'
}

/** A message as the chat view hands it to `addQAMessage`. */
export type NewQAMessage = Omit<QAMessage, 'id' | 'createdAt'>

/** One chat session of a topic; a topic keeps at most `maxQASessions`. */
export interface QASession {
  id: string
  /** Local date and time from `formatSessionTitle`. */
  title: string
  /** In the order added. */
  messages: QAMessage[]
  createdAt: number
  /** Set on every change of its messages. */
  updatedAt: number
}

/** Where the audio of a topic is on its way to a transcript. */
export type AudioStatus =
  'extracting' | 'uploading' | 'transcribing' | 'done' | 'upload_error' | 'error'

/** Status of the outline run and of the frame extraction. */
export type OutlineStatus = 'idle' | 'generating' | 'done' | 'error'

/** Status of the frame extraction run. */
export type EnhanceStatus = OutlineStatus

/** Status of the mind-map run (absent before its first run). */
export type MindmapStatus = 'generating' | 'done' | 'error'

/**
 * One imported lecture and everything derived from it. Optional fields are absent until their
 * first writer sets them. Record times are milliseconds since the epoch, media times seconds.
 */
export interface Topic {
  id: string
  title: string
  createdAt: number
  updatedAt: number
  videoDuration: number
  /** 1 is normal speed. */
  playbackRate: number
  /** Seconds: the resume position. */
  lastPlaybackTime: number
  /** "video:" + topic id once the file is in the media store. */
  videoFileId?: string
  audioStatus: AudioStatus
  /** 0 to 1. */
  audioExtractProgress: number
  asrDebug: AsrDebug | null
  asrTaskRequestId?: string
  asrTaskLogId?: string
  transcripts: TranscriptSegment[]
  transcriptChunks?: TranscriptChunk[]
  /** JSON text of the outline chapters, a degraded Markdown outline, or "". */
  outline: string
  outlineStatus: OutlineStatus
  outlineError: string | null
  /** Shared by the outline run and the mind-map run. */
  outlineProgress?: GenerationProgress | null
  outlinePrompt?: string
  contextDigest?: ContextDigest | null
  mindmap: MindmapGraph
  mindmapStatus?: MindmapStatus
  mindmapError?: string | null
  mindmapPrompt?: string
  enhanceStatus: EnhanceStatus
  /** The number 0, left by the migration of older libraries, reads as no progress. */
  enhanceProgress: GenerationProgress | null | 0
  enhanceError?: string | null
  /** Outline tree with captured frames; kept in memory only, never persisted. */
  enhancedOutline?: OutlineNode[]
  /** The notes HTML, older plain text, or null. */
  notes: string | null
  /** A copy of the active session's messages. */
  qaList: QAMessage[]
  qaSessions: QASession[]
  activeQASessionId: string
}
