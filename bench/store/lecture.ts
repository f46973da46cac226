// A realistic two-hour lecture as the library stores it after a full run: transcript, chunks,
// digests, outline, mind map, notes and one chat. Deterministic, so runs compare.
import type {
  AsrDebug,
  ChunkDigest,
  MindmapEdge,
  MindmapGraph,
  MindmapNode,
  QAMessage,
  Topic,
  TranscriptChunk,
  TranscriptSegment,
} from '../../web/store/types'

const words = (
  '我们 今天 继续 讨论 线性 代数 矩阵 向量 空间 的 基 维数 秩 行列式 特征值 特征向量 ' +
  '对角化 正交 投影 最小二乘 这个 定理 证明 非常 重要 大家 注意 首先 然后 所以 因此 也就是说 ' +
  '例如 假设 如果 那么 可以 看到 一个 两个 方程组 解 唯一 无穷多 线性无关 相关 张成 子空间 ' +
  '变换 核 像 同构 对称 正定 二次型 分解 奇异值 应用 图像 压缩 数据 分析 推导 结论 ' +
  '回顾 上节课 作业 考试 重点 难点 板书 这里 那里 其实 本质上 直观 几何 意义 代数 角度'
).split(' ')

function random(seed: number) {
  let state = seed >>> 0
  return () => {
    state = (state * 1664525 + 1013904223) >>> 0
    return state / 2 ** 32
  }
}

function uuid(next: () => number): string {
  const hex = () => Math.floor(next() * 16).toString(16)
  const part = (n: number) => Array.from({ length: n }, hex).join('')
  return `${part(8)}-${part(4)}-4${part(3)}-a${part(3)}-${part(12)}`
}

function sentence(next: () => number, minChars: number): string {
  let text = ''
  while (text.length < minChars) text += words[Math.floor(next() * words.length)]
  return `${text}${next() < 0.7 ? '，' : '。'}`
}

const clock = (seconds: number) =>
  [seconds / 3600, (seconds % 3600) / 60, seconds % 60]
    .map((v) => String(Math.floor(v)).padStart(2, '0'))
    .join(':')

const nodeStyle: MindmapNode['style'] = {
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

/** Segments per lecture and their mean length in characters. */
export const lectureShape = { segments: 1500, durationSeconds: 7200, meanSegmentChars: 22 }

/** One fully processed two-hour lecture, seeded by `index`. */
export function makeLecture(index: number): Topic {
  const next = random(index + 1)
  const id = uuid(next)
  const created = 1_760_000_000_000 + index * 86_400_000

  const transcripts: TranscriptSegment[] = []
  const step = lectureShape.durationSeconds / lectureShape.segments
  for (let i = 0; i < lectureShape.segments; i++) {
    const startTime = Math.round((i * step + next()) * 1000) / 1000
    transcripts.push({
      id: uuid(next),
      startTime,
      endTime: Math.round((startTime + step * (0.6 + next() * 0.35)) * 1000) / 1000,
      text: sentence(next, 12 + Math.floor(next() * 20)),
    })
  }

  const transcriptChunks: TranscriptChunk[] = []
  let lines: string[] = []
  let first = transcripts[0] as TranscriptSegment
  let last = first
  const closeChunk = () => {
    const text = lines.join(' ')
    transcriptChunks.push({
      id: uuid(next),
      startTime: first.startTime,
      endTime: last.endTime,
      text,
      charCount: text.length,
    })
  }
  for (const segment of transcripts) {
    const line = `[${Math.floor(segment.startTime)}s-${Math.floor(segment.endTime)}s] ${segment.text}`
    if (lines.join(' ').length + line.length > 8000) {
      closeChunk()
      lines = lines.slice(-3)
      first = segment
    }
    lines.push(line)
    last = segment
  }
  closeChunk()

  const chunkDigests: ChunkDigest[] = transcriptChunks.map((chunk) => ({
    id: chunk.id,
    startTime: chunk.startTime,
    endTime: chunk.endTime,
    summary: Array.from({ length: 8 }, () => sentence(next, 30)).join(''),
    keyPoints: Array.from({ length: 5 }, () => sentence(next, 28)),
    keywords: Array.from({ length: 8 }, () => sentence(next, 3).slice(0, -1)),
  }))

  const outline = JSON.stringify(
    Array.from({ length: 12 }, (_, chapter) => ({
      time: clock(chapter * 600),
      title: sentence(next, 10).slice(0, -1),
      details: Array.from({ length: 5 }, (_, point) => ({
        time: clock(chapter * 600 + point * 110),
        content: sentence(next, 30),
        subDetails: [sentence(next, 24), sentence(next, 24)],
      })),
    })),
  )

  const nodes: MindmapNode[] = []
  const edges: MindmapEdge[] = []
  const addNode = (nodeId: string, parent?: string) => {
    nodes.push({
      id: nodeId,
      position: { x: 0, y: 0 },
      data: { label: sentence(next, 10) },
      style: nodeStyle,
    })
    if (parent) {
      edges.push({
        id: `${parent}->${nodeId}`,
        source: parent,
        target: nodeId,
        animated: false,
        type: 'default',
        style: { stroke: '#CBD5E1', strokeWidth: 1.5 },
      })
    }
  }
  addNode('root')
  for (let branch = 1; branch <= 8; branch++) {
    addNode(`n${branch}`, 'root')
    for (let leaf = 1; leaf <= 6; leaf++) addNode(`n${branch}-${leaf}`, `n${branch}`)
  }
  const mindmap: MindmapGraph = { nodes, edges }

  const notes = Array.from(
    { length: 25 },
    (_, i) =>
      `<p><span data-type="timestamp" data-time="${i * 280}" class="timestamp-tag">${clock(i * 280)}</span> ${sentence(next, 60)}</p>`,
  ).join('')

  const messages: QAMessage[] = Array.from({ length: 10 }, (_, i) => ({
    id: uuid(next),
    createdAt: created + 3_600_000 + i * 30_000,
    role: i % 2 === 0 ? 'user' : 'ai',
    content:
      i % 2 === 0
        ? sentence(next, 20)
        : `## 结论\n\n${sentence(next, 200)}\n\n- ${sentence(next, 60)}\n- ${sentence(next, 60)}`,
    thinking: i % 2 === 0 ? '' : sentence(next, 120),
    format: i % 2 === 0 ? 'plain' : 'markdown',
    status: 'done',
  }))

  const presigned =
    'https://lectures.tos-cn-beijing.volces.com/orvanta/asr-audio/' +
    `${id}.mp3?X-Tos-Algorithm=TOS4-HMAC-SHA256&X-Tos-Credential=AKLTexample%2F20251009%2Fcn-beijing%2Ftos%2Frequest` +
    '&X-Tos-Date=20251009T101500Z&X-Tos-Expires=3600&X-Tos-SignedHeaders=host&X-Tos-Signature=' +
    'a'.repeat(64)
  const asrDebug: AsrDebug = {
    startedAt: created,
    stage: 'done',
    tosPutUrl: presigned,
    tosGetUrl: presigned,
    audioUrl: presigned,
    uploadStatus: 200,
    logId: '20251009101500A1B2C3D4E5F6',
    submitStatusCode: '20000000',
    submitMessage: 'OK',
    queryStatusCode: '20000000',
    queryMessage: 'OK',
    endedAt: created + 95_000,
  }

  const sessionId = uuid(next)
  return {
    id,
    title: `线性代数 第${index + 1}讲`,
    createdAt: created,
    updatedAt: created + 3_900_000,
    videoDuration: lectureShape.durationSeconds,
    playbackRate: 1,
    lastPlaybackTime: 1834.2,
    videoFileId: `video:${id}`,
    audioStatus: 'done',
    audioExtractProgress: 1,
    asrDebug,
    transcripts,
    transcriptChunks,
    outline,
    outlineStatus: 'done',
    outlineError: null,
    outlineProgress: null,
    contextDigest: {
      globalSummary: Array.from({ length: 6 }, () => sentence(next, 40)).join(''),
      chunkDigests,
      outlineSourceVersion: created + 200_000,
    },
    mindmap,
    mindmapStatus: 'done',
    mindmapError: null,
    enhanceStatus: 'idle',
    enhanceProgress: null,
    notes,
    qaList: messages,
    qaSessions: [
      {
        id: sessionId,
        title: '2025-10-09 11:00',
        messages,
        createdAt: created + 3_600_000,
        updatedAt: created + 3_900_000,
      },
    ],
    activeQASessionId: sessionId,
  }
}
