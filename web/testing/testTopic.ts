// A complete topic record for tests, as the import would create it, with `overrides` merged in.
import type { Topic, TranscriptSegment } from '../store/types'

export function makeTopic(overrides: Partial<Topic> = {}): Topic {
  return {
    id: 'topic-1',
    title: '线性代数 第一讲',
    createdAt: 1_700_000_000_000,
    updatedAt: 1_700_000_000_000,
    videoDuration: 0,
    playbackRate: 1,
    lastPlaybackTime: 0,
    audioStatus: 'done',
    audioExtractProgress: 1,
    asrDebug: null,
    transcripts: [],
    outline: '',
    outlineStatus: 'idle',
    outlineError: null,
    mindmap: { nodes: [], edges: [] },
    enhanceStatus: 'idle',
    enhanceProgress: null,
    notes: null,
    qaList: [],
    qaSessions: [],
    activeQASessionId: 'session-1',
    ...overrides,
  }
}

/** Segments of `seconds` each with the given texts, in order from 0 s. */
export function makeSegments(texts: readonly string[], seconds = 5): TranscriptSegment[] {
  return texts.map((text, index) => ({
    id: `s${index + 1}`,
    startTime: index * seconds,
    endTime: (index + 1) * seconds,
    text,
  }))
}
