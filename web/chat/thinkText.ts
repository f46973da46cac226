// The model may wrap its reasoning in <think> tags, in any case and with attributes, and a stream
// may stop anywhere inside such a tag. These helpers split reasoning from the answer.

const openTagSource = String.raw`<think(?:\s[^>]*)?>`
const closeTagSource = String.raw`<\/think>`
const firstOpenTag = new RegExp(openTagSource, 'i')
const anyTag = new RegExp(`${openTagSource}|${closeTagSource}`, 'gi')
const closeTag = new RegExp(closeTagSource, 'gi')
const thinkBlock = new RegExp(`${openTagSource}([\\s\\S]*?)${closeTagSource}`, 'gi')
// A tag end left alone at the start of a line ("/think>", "think>"), with the blanks after it.
const danglingEnd = /^[^\S\n]*\/?[^\S\n]*think>\s*/gim
// A tag start left alone on the last line ("</think", "<think").
const danglingStart = /(^|\n)[^\S\n]*<[^\S\n]*\/?[^\S\n]*think\s*$/i
// What the text from the last "<" may still grow into: a think tag, opening or closing.
const growingTag = /^<\s*\/?\s*(?:(?:t(?:h(?:i(?:n(?:k)?)?)?)?)?$|think\s[\s\S]*$)/i

const headingLine = (labels: string) =>
  new RegExp(String.raw`^[^\S\n]*(?:#+[^\S\n]+)?(?:${labels})[:：]\s*`, 'm')
const thinkingHeading = headingLine('思考过程|思考|推理过程|推理|分析')
const answerHeading = headingLine('最终回答|最终结论|回答|答案|结论')

/** The text without think tags; dangling tag halves at line starts become line breaks. */
export function stripThinkTags(text: string): string {
  return text.replace(anyTag, '').replace(danglingEnd, '\n').replace(danglingStart, '$1\n').trim()
}

/** Reasoning and answer of finished text: think blocks first, else "思考：" / "回答：" headings. */
export function splitThinking(text: string): { thinking: string; answer: string } {
  const t = text.trim()
  if (t === '') return { thinking: '', answer: '' }

  const inner = Array.from(t.matchAll(thinkBlock), (match) => (match[1] ?? '').trim())
  if (inner.length > 0) {
    return {
      thinking: stripThinkTags(inner.filter((part) => part !== '').join('\n\n')),
      answer: stripThinkTags(t.replace(thinkBlock, '')),
    }
  }

  const thinking = thinkingHeading.exec(t)
  const answer = answerHeading.exec(t)
  if (thinking && answer && answer.index > thinking.index) {
    return {
      thinking: stripThinkTags(t.slice(thinking.index + thinking[0].length, answer.index).trim()),
      answer: stripThinkTags(t.slice(answer.index + answer[0].length).trim()),
    }
  }
  return { thinking: '', answer: stripThinkTags(t) }
}

/**
 * The text without a trailing piece that may still become a think tag ("<", "</thi", "<think a"),
 * so a half-received tag never flashes; any other "<" (as in "a < b") stays.
 */
export function trimPartialThinkTag(text: string): string {
  const start = text.lastIndexOf('<')
  if (start < 0) return text
  const tail = text.slice(start)
  if (tail.includes('>') || !growingTag.test(tail)) return text
  return text.slice(0, start)
}

/** Reasoning and answer of text still streaming; an unclosed block is reasoning to the end. */
export function splitStreamingThink(text: string): { answer: string; thinking: string } {
  const parts: string[] = []
  let rest = text.replace(thinkBlock, (_block, inner: string) => {
    const trimmed = inner.trim()
    if (trimmed !== '') parts.push(trimmed)
    return ''
  })

  const open = firstOpenTag.exec(rest)
  if (open) {
    const after = trimPartialThinkTag(
      rest.slice(open.index + open[0].length).replace(closeTag, ''),
    ).trim()
    if (after !== '') parts.push(after)
    rest = rest.slice(0, open.index)
  }

  return {
    answer: trimPartialThinkTag(rest.replace(anyTag, '')).trim(),
    thinking: trimPartialThinkTag(parts.join('\n')).trim(),
  }
}
