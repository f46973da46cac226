import { defaultChatSystemPrompt, defaultChatUserPrompt, getSetting } from '../store/settings'
import type { Topic } from '../store/types'
import { expandNeighbourChunks, rankChunkDigests } from '../course/chunking'
import { indentJsonOutline } from '../course/prompts'

/** One earlier message of the conversation, as the chat hands it over. */
export interface ChatHistoryEntry {
  role: string
  content: string
}

/** Whether the model may reason before answering. */
export type ThinkingType = 'enabled' | 'disabled'

/** The course context a chat prompt is filled from. */
export interface ChatContext {
  summaryContext: string
  retrievedChunkContext: string
  notesContext: string
  historyContext: string
  /** Why the digests were not used; diagnostics only. */
  fallbackReason: string | null
}

const notesLimit = 10_000
const historyEntryLimit = 16
const historyLimit = 10_000
const outlineLimit = 10_000
const transcriptLimit = 80_000

const thinkingOnInstruction =
  '可先进行简短推理。若输出思考过程，必须放在 <think>...</think> 标签内，最终回答正文放在 think 标签外。'
const thinkingOffInstruction =
  '禁止输出任何思考过程、推理过程或 <think> 标签内容，只输出最终回答正文。'
const generatingSummary = '（大纲正在生成中，当前为开放式对话，暂无课程摘要上下文）'
const generatingPassages = '（大纲正在生成中，当前为开放式对话，暂无课程片段上下文）'

/** Fills every occurrence literally: "$&" or "$1" in a value stay as they are. */
function fill(template: string, placeholder: string, value: string): string {
  return template.split(placeholder).join(value)
}

/** The chat system text: the configured template with its thinking instruction filled in. */
export function buildChatSystemPrompt(thinkingType: ThinkingType): string {
  const template = getSetting('llmChatSystemPrompt', defaultChatSystemPrompt)
  return fill(
    template,
    '{{thinking_instruction}}',
    thinkingType === 'enabled' ? thinkingOnInstruction : thinkingOffInstruction,
  )
}

// Inline frames (snapshot cards) are base64 JPEGs that would fill the whole budget.
function dropInlineImages(html: string): string {
  return html.replace(
    /(\s(?:src|data-image-src)\s*=\s*)(?:"\s*data:[^"]*"|'\s*data:[^']*')/gi,
    '$1""',
  )
}

function buildNotesContext(notes: unknown): string {
  if (typeof notes !== 'string') return '（暂无笔记）'
  return dropInlineImages(notes).trim().slice(0, notesLimit) || '（暂无笔记）'
}

function buildHistoryContext(history: readonly ChatHistoryEntry[]): string {
  const lines = history
    .slice(-historyEntryLimit)
    .map((entry) => `${entry.role === 'ai' ? 'AI' : '用户'}：${entry.content.trim()}`)
  if (lines.length === 0) return '（暂无历史问答）'
  // The most recent exchanges matter most, so a long history loses its oldest part.
  return lines.join('\n').slice(-historyLimit)
}

function buildOutlineFallback(outline: string | undefined): string {
  return (
    indentJsonOutline(outline ?? '')
      .trim()
      .slice(0, outlineLimit) || '（暂无课程大纲）'
  )
}

function buildTranscriptFallback(topic: Topic): string {
  return (
    (topic.transcripts ?? [])
      .map((segment) => segment.text.trim())
      .filter((text) => text !== '')
      .join('\n')
      .slice(0, transcriptLimit) || '（暂无转写文本）'
  )
}

/** The course summary, matching transcript passages, notes and recent history for a question. */
export function buildChatContext(
  topic: Topic,
  question: string,
  history: readonly ChatHistoryEntry[],
): ChatContext {
  const notesContext = buildNotesContext(topic.notes)
  const historyContext = buildHistoryContext(history)
  if (topic.outlineStatus === 'generating') {
    return {
      summaryContext: generatingSummary,
      retrievedChunkContext: generatingPassages,
      notesContext,
      historyContext,
      fallbackReason: 'outline generating, skipping ASR context',
    }
  }
  const digest = topic.contextDigest
  const chunks = topic.transcriptChunks ?? []
  if (!digest || chunks.length === 0) {
    return {
      summaryContext: buildOutlineFallback(topic.outline),
      retrievedChunkContext: buildTranscriptFallback(topic),
      notesContext,
      historyContext,
      fallbackReason: 'contextDigest missing, using fallback truncation',
    }
  }
  const ranked = rankChunkDigests(question, history, digest.chunkDigests ?? [])
  const passages = expandNeighbourChunks(
    chunks,
    ranked.map((entry) => entry.id),
  ).map((chunk) => `[片段 ${chunk.startTime}s - ${chunk.endTime}s]\n${chunk.text}`)
  return {
    summaryContext: digest.globalSummary || '（暂无全局摘要）',
    retrievedChunkContext: passages.join('\n\n') || '（暂无高度相关的原始片段）',
    notesContext,
    historyContext,
    fallbackReason: null,
  }
}

/** The chat user text: the configured template with its placeholders filled literally. */
export function buildChatUserPrompt(
  topic: Topic,
  question: string,
  history: readonly ChatHistoryEntry[],
  thinkingType: ThinkingType,
): string {
  const context = buildChatContext(topic, question, history)
  const values: [string, string][] = [
    ['{{title}}', topic.title],
    ['{{outline}}', context.summaryContext],
    ['{{global_summary}}', context.summaryContext],
    ['{{transcripts}}', context.retrievedChunkContext],
    ['{{retrieved_chunks}}', context.retrievedChunkContext],
    ['{{notes}}', context.notesContext],
    ['{{history}}', context.historyContext],
    ['{{thinking_status}}', thinkingType === 'enabled' ? '开启' : '关闭'],
    ['{{question}}', question.trim()],
  ]
  return values.reduce(
    (text, [placeholder, value]) => fill(text, placeholder, value),
    getSetting('llmChatUserPrompt', defaultChatUserPrompt),
  )
}
