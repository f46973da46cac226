// The prompts of a note written by the model for one moment of the lecture.

/** System prompt of a smart note. */
export const smartNoteSystemPrompt = [
  '你是一个智能学习笔记助手。请根据用户提供的当前视频截图、时间点、附近转写文本、课程大纲以及用户已有的笔记，生成一条结构化、风格一致的新笔记。',
  '要求：',
  '1. **只记录核心重点**，剔除口语化和无关紧要的寒暄。',
  '2. 笔记字数严格限制在 **150字以内**，语言精炼。',
  '3. 采用 Markdown 格式，适当使用加粗和列表，不要重复已有笔记的内容。',
  '4. 只输出笔记正文，不要有任何开场白或解释。',
].join('\n')

/** What the user prompt of a smart note is made of. */
export interface SmartNotePromptInput {
  currentTime: number
  nearbyTranscripts: string
  outline: string
  existingNotes: string
}

/** The user prompt: time, nearby transcript, outline and existing notes, then the request. */
export function buildSmartNoteUserPrompt(input: SmartNotePromptInput): string {
  return (
    `当前时间点: ${Math.floor(input.currentTime)}秒\n\n` +
    `附近转写文本:\n${input.nearbyTranscripts}\n\n` +
    `课程大纲:\n${input.outline}\n\n` +
    `已有笔记:\n${input.existingNotes}\n\n` +
    '请生成此时的核心笔记：'
  )
}
