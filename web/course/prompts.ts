import type { ChunkDigest } from '../store/types'

/** The default outline instruction of the REDUCE request, also shown by the regenerate dialog. */
export const defaultOutlinePrompt =
  '请基于转写文本提炼课程结构，输出清晰的大纲。在每个要点前标注对应的时间戳，格式如 [00:01:23]。'

/** The default mind-map instruction, also shown by the regenerate dialog. */
export const defaultMindmapPrompt =
  '请基于课程大纲构建层级分明的思维导图。节点标签（label）中请勿包含任何时间戳信息，保持简洁。'

export const mapSystemPrompt = [
  '你是课程内容结构化助手。',
  '请基于用户给出的这段课程转写片段，提取核心事实与关键信息，并输出严格 JSON。',
  '如果你收到了“前面的片段摘要参考”，请参考它们的风格、颗粒度和连贯性，以保证本次提取的内容与前文自然衔接。',
  '禁止输出任何 JSON 之外的内容，禁止自由发挥写完整大纲。',
  'JSON 结构必须为：',
  '{',
  '  "summary": "这段内容的简短摘要",',
  '  "keyPoints": ["要点1", "要点2"],',
  '  "keywords": ["关键词1", "关键词2"]',
  '}',
].join('\n')

export const reduceSystemPrompt = [
  '你是课程内容结构化助手。',
  '请基于用户给出的各段课程摘要与要点，进行全局汇总，并输出严格的 JSON 数据结构，包含最终的课程大纲和全局摘要。',
  '禁止输出任何 JSON 之外的内容。',
  'JSON 结构必须严格符合以下接口声明：',
  '{',
  '  "outline": [',
  '    {',
  '      "time": "00:00:00", // 格式如 00:01:23',
  '      "title": "章节主标题",',
  '      "details": [',
  '        {',
  '          "time": "00:00:00", // 如果没有具体的子时间戳，可以和父节点相同',
  '          "content": "具体的知识点、要点内容",',
  '          "subDetails": ["补充说明1", "补充说明2"] // 可选的进一步补充说明，如果没有则为空数组',
  '        }',
  '      ]',
  '    }',
  '  ],',
  '  "globalSummary": "整门课程的一段话全局摘要"',
  '}',
  '要求：',
  '1) outline 数组至少包含 3 个一级章节节点；',
  '2) 结构必须极度统一：不要在有的章节里把具体知识点写在 title，有的写在 details，所有的具体知识点必须且只能放在 details 数组中，title 仅作为宏观的段落标题；',
  '3) subDetails 必须精简且一致：仅用于对 content 进行极短的解释或列举，不要把长段落拆分成多级 subDetails；',
  '4) 必须严格按照提供片段的时间先后顺序进行整理和输出大纲，不要打乱原有的时间线逻辑；',
  '5) 严禁在相邻的细分要点上重复标注完全相同的时间戳，如果属于同一个时间段的内容，请合并它们或归入同一个 details 数组中；',
  '6) **非常重要**：请务必确保你的输出覆盖了所有提供的片段内容（从头到尾），绝不能在中途截断或丢弃后半部分的内容。哪怕内容较长，也要完整输出。',
  '7) 禁止输出 JSON 以外内容。',
].join('\n')

export const mindmapSystemPrompt = [
  '你是课程内容结构化助手。',
  '请基于用户给出的课程大纲与转写文本输出严格 JSON，禁止输出任何 JSON 之外的内容。',
  'JSON 结构必须为：',
  '{',
  '  "mindmap": {',
  '    "nodes": [{"id":"string","label":"string","parentId":"string|null"}],',
  '    "edges": [{"source":"string","target":"string"}]',
  '  }',
  '}',
  '要求：',
  '1) mindmap.nodes 至少 4 个节点；',
  '2) 节点 id 必须唯一且简短；',
  '3) 若有 parentId 可不提供 edges，但至少保证一种连接关系可还原；',
  '4) 节点语义需与课程大纲一致；',
  '5) 节点标签（label）中请勿包含任何时间戳信息，保持简洁。',
].join('\n')

/** The given instruction trimmed, or the default when it is missing or blank. */
export function resolveInstruction(prompt: string | undefined, fallback: string): string {
  const trimmed = prompt?.trim() ?? ''
  return trimmed || fallback
}

/** Digest times in their shortest decimal form: 60, 12.34. */
function seconds(value: number): string {
  return String(value)
}

export function buildMapUserPrompt(
  chunkText: string,
  earlierDigests: readonly ChunkDigest[],
): string {
  const text = `【当前转写片段】\n${chunkText}`
  if (earlierDigests.length === 0) return text
  const entries = earlierDigests.map(
    (digest) =>
      `- [${seconds(digest.startTime)}s - ${seconds(digest.endTime)}s] 摘要: ${digest.summary}\n` +
      `  要点: ${digest.keyPoints.join(', ')}`,
  )
  return (
    `${text}\n\n【前面的片段摘要参考】\n` +
    `为了保证整体大纲的颗粒度、连贯性和风格的全局统一，请参考目前为止所有前序片段的提取结果：\n` +
    entries.join('\n')
  )
}

export function buildReduceUserPrompt(digests: readonly ChunkDigest[], prompt?: string): string {
  const blocks = digests.map(
    (digest) =>
      `[片段 ${seconds(digest.startTime)}s - ${seconds(digest.endTime)}s]\n` +
      `摘要: ${digest.summary}\n` +
      `要点: ${digest.keyPoints.join(', ')}`,
  )
  return (
    `${resolveInstruction(prompt, defaultOutlinePrompt)}\n\n以下是分段提取的核心信息：\n` +
    blocks.join('\n\n')
  )
}

/** An outline that reads as a JSON array, indented two blanks per level; anything else as is. */
export function indentJsonOutline(outline: string): string {
  try {
    const parsed: unknown = JSON.parse(outline)
    return Array.isArray(parsed) ? JSON.stringify(parsed, null, 2) : outline
  } catch {
    return outline
  }
}

export function buildMindmapUserPrompt(
  outline: string,
  digests: readonly ChunkDigest[],
  prompt?: string,
): string {
  const lines = digests.map(
    (digest) => `[${seconds(digest.startTime)}s - ${seconds(digest.endTime)}s] ${digest.summary}`,
  )
  return (
    `${resolveInstruction(prompt, defaultMindmapPrompt)}\n\n课程大纲：\n${indentJsonOutline(outline)}` +
    `\n\n全局摘要与要点参考：\n${lines.join('\n')}`
  )
}
