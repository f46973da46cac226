import type { OutlineNode } from '../store/types'

const idAlphabet = '0123456789abcdefghijklmnopqrstuvwxyz'
const decimalPattern = /^[+-]?(?:\d+\.?\d*|\.\d+)$/
const markdownItemPattern = /^(?:[-*+]|\d+\.)\s*(?:\[([\d:]+)\])?\s*(.*)$/s

/** Seven random characters from 0-9 and a-z. */
export function randomNodeId(): string {
  let id = ''
  for (let i = 0; i < 7; i++) id += idAlphabet[Math.floor(Math.random() * idAlphabet.length)]
  return id
}

function part(text: string): number {
  const trimmed = text.trim()
  if (trimmed === '') return 0
  return decimalPattern.test(trimmed) ? Number(trimmed) : Number.NaN
}

/**
 * Seconds of "hh:mm:ss" or "mm:ss" (fractions allowed, empty parts 0); 0 for any other count of
 * parts; NaN when a part is not a number.
 */
export function parseTimestamp(text: string): number {
  const parts = text.split(':').map(part)
  if (parts.length === 3) return (parts[0] ?? 0) * 3600 + (parts[1] ?? 0) * 60 + (parts[2] ?? 0)
  if (parts.length === 2) return (parts[0] ?? 0) * 60 + (parts[1] ?? 0)
  return 0
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

function text(value: unknown): string {
  if (typeof value === 'string') return value
  return typeof value === 'number' || typeof value === 'boolean' ? String(value) : ''
}

function timeOf(value: unknown): string | undefined {
  const time = text(value)
  return time === '' ? undefined : time
}

class UnreadableOutline extends Error {}

function readJsonOutline(chapters: unknown[]): OutlineNode[] {
  return chapters.map((chapter) => {
    if (!isRecord(chapter)) throw new UnreadableOutline()
    const chapterTime = timeOf(chapter.time)
    const details = Array.isArray(chapter.details) ? (chapter.details as unknown[]) : []
    return {
      id: randomNodeId(),
      title: text(chapter.title),
      timestamp: chapterTime === undefined ? 0 : parseTimestamp(chapterTime),
      summary: '',
      children: details.map((detail) => {
        if (!isRecord(detail)) throw new UnreadableOutline()
        const time = timeOf(detail.time) ?? chapterTime
        return {
          id: randomNodeId(),
          title: text(detail.content),
          timestamp: time === undefined ? 0 : parseTimestamp(time),
          summary: Array.isArray(detail.subDetails) ? detail.subDetails.map(text).join('\n') : '',
          children: [],
        }
      }),
    }
  })
}

function readMarkdownOutline(outline: string): OutlineNode[] {
  const roots: OutlineNode[] = []
  const stack: { node: OutlineNode; indent: number }[] = []
  for (const line of outline.split('\n')) {
    if (line.trim() === '') continue
    const indent = line.length - line.replace(/^ +/, '').length
    const match = markdownItemPattern.exec(line.trim())
    if (!match) continue
    const node: OutlineNode = {
      id: randomNodeId(),
      title: (match[2] ?? '').trim(),
      timestamp: match[1] === undefined ? 0 : parseTimestamp(match[1]),
      summary: '',
      children: [],
    }
    while ((stack[stack.length - 1]?.indent ?? -1) >= indent) stack.pop()
    const parent = stack[stack.length - 1]
    if (parent) parent.node.children.push(node)
    else roots.push(node)
    stack.push({ node, indent })
  }
  return roots
}

/**
 * The outline as a tree with times in seconds: a JSON outline's chapters and points, or else the
 * items of a Markdown list nested by their indentation.
 */
export function parseOutlineTree(outline: string): OutlineNode[] {
  if (outline.trim() === '') return []
  try {
    const parsed: unknown = JSON.parse(outline)
    if (Array.isArray(parsed)) return readJsonOutline(parsed)
  } catch (error) {
    if (!(error instanceof SyntaxError) && !(error instanceof UnreadableOutline)) throw error
  }
  return readMarkdownOutline(outline)
}

/** Every node of the tree, each before its children. */
export function walkOutline(tree: readonly OutlineNode[]): OutlineNode[] {
  return tree.flatMap((node) => [node, ...walkOutline(node.children)])
}
