import { isPending } from './lazyMembers'
import type { Topic } from './types'

type LooseRecord = Record<string, unknown>

const isRecord = (value: unknown): value is LooseRecord =>
  typeof value === 'object' && value !== null && !Array.isArray(value)

const isText = (value: unknown) => typeof value === 'string'
const isNumber = (value: unknown) => typeof value === 'number' && Number.isFinite(value)
const isTextOrNull = (value: unknown) => value === null || isText(value)
const isRecordOrNull = (value: unknown) => value === null || isRecord(value)

type Rule = {
  accepts: (value: unknown) => boolean
  /** What a wrong-typed value becomes; without one the key is removed. */
  fallback?: (record: LooseRecord) => unknown
}

// Rules in the order they apply, listed once: a semester's library has tens of thousands of
// segments, each checked against them at every start.
type Rules = readonly (readonly [key: string, rule: Rule])[]
const rulesOf = (rules: Record<string, Rule>): Rules => Object.entries(rules)

// What the views read from a topic, by type only: a missing field stays missing. A field that may
// be absent has no fallback: a wrong-typed value is removed, as if it had never been written.
const topicRules = rulesOf({
  title: { accepts: isText, fallback: () => '' },
  createdAt: { accepts: isNumber, fallback: () => Date.now() },
  updatedAt: { accepts: isNumber, fallback: () => Date.now() },
  videoDuration: { accepts: isNumber, fallback: () => 0 },
  playbackRate: { accepts: isNumber, fallback: () => 1 },
  lastPlaybackTime: { accepts: isNumber, fallback: () => 0 },
  videoFileId: { accepts: isText },
  audioStatus: { accepts: isText },
  audioExtractProgress: { accepts: isNumber },
  asrDebug: { accepts: isRecordOrNull, fallback: () => null },
  asrTaskRequestId: { accepts: isText },
  asrTaskLogId: { accepts: isText },
  transcripts: { accepts: Array.isArray, fallback: () => [] },
  transcriptChunks: { accepts: Array.isArray },
  outline: { accepts: isText, fallback: () => '' },
  outlineStatus: { accepts: isText, fallback: () => 'idle' },
  outlineError: { accepts: isTextOrNull, fallback: () => null },
  outlineProgress: { accepts: isRecordOrNull },
  outlinePrompt: { accepts: isText },
  contextDigest: { accepts: isRecordOrNull },
  mindmap: {
    accepts: (v) => isRecord(v) && Array.isArray(v.nodes) && Array.isArray(v.edges),
    fallback: () => ({ nodes: [], edges: [] }),
  },
  mindmapStatus: { accepts: isText },
  mindmapError: { accepts: isTextOrNull },
  mindmapPrompt: { accepts: isText },
  enhanceStatus: { accepts: isText, fallback: () => 'idle' },
  // Numbers come from before version 6 (the migration keeps them; 0 reads as no progress).
  enhanceProgress: { accepts: (v) => isRecordOrNull(v) || isNumber(v), fallback: () => null },
  enhanceError: { accepts: isTextOrNull },
  notes: { accepts: isTextOrNull, fallback: () => null },
  qaList: { accepts: Array.isArray, fallback: () => [] },
  qaSessions: { accepts: Array.isArray, fallback: () => [] },
  activeQASessionId: { accepts: isText },
})

const segmentRules = rulesOf({
  id: { accepts: isText, fallback: () => '' },
  startTime: { accepts: isNumber, fallback: () => 0 },
  endTime: { accepts: isNumber, fallback: (segment) => segment.startTime ?? 0 },
  text: { accepts: isText, fallback: () => '' },
})

const messageRules = rulesOf({
  id: { accepts: isText, fallback: () => '' },
  content: { accepts: isText, fallback: () => '' },
  thinking: { accepts: isText },
  attachment: { accepts: isText },
})

const sessionRules = rulesOf({
  title: { accepts: isText, fallback: () => '' },
  messages: { accepts: Array.isArray, fallback: () => [] },
  createdAt: { accepts: isNumber, fallback: () => Date.now() },
  updatedAt: { accepts: isNumber, fallback: () => Date.now() },
})

class Repair {
  damaged = false

  /** Applies `rules` in order, so a fallback may read a field repaired before it. */
  record(value: LooseRecord, rules: Rules): LooseRecord {
    let next = value
    for (const [key, rule] of rules) {
      // A member not parsed yet is checked when it is (repairLateMember).
      if (!(key in next) || isPending(next, key) || rule.accepts(next[key])) continue
      if (next === value) next = { ...value }
      this.damaged = true
      if (rule.fallback) next[key] = rule.fallback(next)
      else delete next[key]
    }
    return next
  }

  /** The entries that are records, each repaired; anything else is dropped. */
  list(value: unknown[], repairOne: (entry: LooseRecord) => LooseRecord): unknown[] {
    // Made only once an entry changes: a sound list is returned as it is, without a copy.
    let kept: unknown[] | null = null
    for (let i = 0; i < value.length; i++) {
      const entry = value[i]
      const record = isRecord(entry)
      const repaired = record ? repairOne(entry) : entry
      if (kept === null) {
        if (record && repaired === entry) continue
        kept = value.slice(0, i)
      }
      if (record) kept.push(repaired)
    }
    if (kept === null) return value
    this.damaged = true
    return kept
  }
}

const repairSegments = (repair: Repair, segments: unknown[]) =>
  repair.list(segments, (s) => repair.record(s, segmentRules))

function repairTopic(repair: Repair, stored: LooseRecord, ids: Set<string>, newId: () => string) {
  let topic = repair.record(stored, topicRules)
  const patch: LooseRecord = {}
  // Rows, selection and media keys go by id: a topic without one of its own gets a new one. A
  // second topic under a taken id keeps its content but not the first one's video, which its
  // deletion would otherwise remove.
  if (!isText(topic.id) || topic.id === '') patch.id = newId()
  else if (ids.has(topic.id as string)) {
    patch.id = newId()
    patch.videoFileId = undefined
  }
  const messages = (list: unknown) =>
    Array.isArray(list) ? repair.list(list, (m) => repair.record(m, messageRules)) : list
  if (!isPending(topic, 'transcripts') && Array.isArray(topic.transcripts)) {
    const segments = repairSegments(repair, topic.transcripts)
    if (segments !== topic.transcripts) patch.transcripts = segments
  }
  if (Array.isArray(topic.qaSessions)) {
    const sessions = repair.list(topic.qaSessions, (session) => {
      const fixed = repair.record(session, sessionRules)
      const kept = messages(fixed.messages)
      return kept === fixed.messages ? fixed : { ...fixed, messages: kept }
    })
    if (sessions !== topic.qaSessions) patch.qaSessions = sessions
  }
  const list = messages(topic.qaList)
  if (list !== topic.qaList) patch.qaList = list
  const debug = topic.asrDebug
  if (isRecord(debug) && 'errorMessage' in debug && !isText(debug.errorMessage)) {
    const rest = { ...debug }
    delete rest.errorMessage
    patch.asrDebug = rest
  }
  if (Object.keys(patch).length > 0) {
    repair.damaged = true
    topic = { ...topic, ...patch }
    if (topic.videoFileId === undefined) delete topic.videoFileId
  }
  ids.add(topic.id as string)
  return topic as unknown as Topic
}

/** The stored library as the store can use it, and whether anything had to change. */
export interface RepairedLibrary {
  topics: Topic[]
  activeTopicId: string | null
  damaged: boolean
}

/**
 * Makes a loaded library safe to draw: entries that are not records are dropped, and in each
 * topic a field of the wrong type takes its default (or is removed where it may be absent), as
 * do the fields the views read inside segments, chat sessions and messages. Usable topics and
 * every field of the right type are kept as they are (same objects when nothing changed).
 */
export function repairLibrary(persisted: unknown, newId: () => string): RepairedLibrary {
  const repair = new Repair()
  // Nothing stored, or a null state as the migration passes it on: nothing to repair.
  if (persisted === undefined || persisted === null)
    return { topics: [], activeTopicId: null, damaged: false }
  if (!isRecord(persisted)) repair.damaged = true
  const state = isRecord(persisted) ? persisted : {}
  const stored = state.topics
  const ids = new Set<string>()
  let topics: Topic[] = []
  if (Array.isArray(stored)) {
    topics = repair.list(
      stored,
      (t) => repairTopic(repair, t, ids, newId) as unknown as LooseRecord,
    ) as Topic[]
  } else if (stored !== undefined) {
    repair.damaged = true
  }
  const active = state.activeTopicId
  const activeTopicId = active === undefined || active === null || isText(active) ? active : null
  if (activeTopicId !== active) repair.damaged = true
  return { topics, activeTopicId: activeTopicId ?? null, damaged: repair.damaged }
}

const topicRule = new Map(topicRules)

/** What a topic member parsed after loading (lazyMembers.ts) becomes, and whether it changed. */
export interface LateMember {
  /** False when the key is to be removed. */
  kept: boolean
  value: unknown
  damaged: boolean
}

/**
 * Repairs one topic member parsed after the library loaded, as `repairLibrary` repairs it at
 * load: a value of the wrong type, or text that did not parse (`unreadable`), takes the member's
 * default or is removed; a transcript's segments are repaired.
 */
export function repairLateMember(key: string, value: unknown, unreadable: boolean): LateMember {
  const rule = topicRule.get(key)
  if (unreadable || (rule && !rule.accepts(value))) {
    const fallback = rule?.fallback
    return fallback
      ? { kept: true, value: fallback({}), damaged: true }
      : { kept: false, value: undefined, damaged: true }
  }
  if (key === 'transcripts' && Array.isArray(value)) {
    const repair = new Repair()
    const segments = repairSegments(repair, value)
    return { kept: true, value: segments, damaged: repair.damaged }
  }
  return { kept: true, value, damaged: false }
}
