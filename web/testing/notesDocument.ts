// Builders of notes documents (the editor's JSON) for tests that start from a document.
import type { JSONContent } from '@tiptap/core'

export const frame = 'data:image/jpeg;base64,/9j/4AAQ'
export const doc = (...content: JSONContent[]): JSONContent => ({ type: 'doc', content })
export const para = (...content: JSONContent[]): JSONContent => ({ type: 'paragraph', content })
export const text = (value: string, marks?: JSONContent['marks']): JSONContent =>
  marks ? { type: 'text', text: value, marks } : { type: 'text', text: value }
export const chip = (seconds: number, timeLabel: string): JSONContent => ({
  type: 'timestampTag',
  attrs: { seconds, timeLabel },
})
export const card = (seconds: number, timeLabel: string, imageSrc: string): JSONContent => ({
  type: 'snapshotCard',
  attrs: { seconds, timeLabel, imageSrc },
})
