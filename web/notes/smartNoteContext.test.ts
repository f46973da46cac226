import { describe, expect, it } from 'vitest'
import { makeTopic } from '../testing/testTopic'
import type { TranscriptSegment } from '../store/types'
import {
  buildSmartNoteContext,
  nearbyTranscriptText,
  smartNotePopupPosition,
} from './smartNoteContext'

const segment = (start: number, end: number, text = `s${start}`): TranscriptSegment => ({
  id: `seg-${start}`,
  startTime: start,
  endTime: end,
  text,
})

// One segment every 10 s with a 2 s gap after each: 0–8, 10–18, …
const lecture = Array.from({ length: 100 }, (_, i) => segment(i * 10, i * 10 + 8))

describe('nearbyTranscriptText', () => {
  it('takes the segments within 180 s when the second lies inside one', () => {
    const lines = nearbyTranscriptText(lecture, 500).split('\n')
    expect(lines[0]).toBe('s320')
    expect(lines.at(-1)).toBe('s680')
  })

  it('takes the first 50 segments when the second falls between two', () => {
    const lines = nearbyTranscriptText(lecture, 509).split('\n')
    expect(lines).toHaveLength(50)
    expect(lines[0]).toBe('s0')
  })

  it('keeps the first 3,000 characters', () => {
    const long = [segment(0, 10, 'a'.repeat(2000)), segment(10, 20, 'b'.repeat(2000))]
    const text = nearbyTranscriptText(long, 5)
    expect(text).toBe(`${'a'.repeat(2000)}\n${'b'.repeat(999)}`)
  })
})

describe('buildSmartNoteContext', () => {
  it('indents a JSON outline and keeps the end of the notes', () => {
    const topic = makeTopic({ outline: '[{"time":"00:00:01","title":"x","details":[]}]' })
    const context = buildSmartNoteContext(
      topic,
      7,
      'data:image/jpeg;base64,AA',
      'n'.repeat(3500) + 'END',
    )
    expect(context.outline).toBe(JSON.stringify(JSON.parse(topic.outline), null, 2))
    expect(context.existingNotes).toHaveLength(3000)
    expect(context.existingNotes.endsWith('END')).toBe(true)
    expect(context).toMatchObject({ topicId: topic.id, currentTime: 7, nearbyTranscripts: '' })
  })
})

describe('smartNotePopupPosition', () => {
  it.each([
    [
      'below the caret',
      { left: 100, bottom: 100 },
      { width: 1000, height: 800 },
      { left: 100, top: 110 },
    ],
    [
      'near the right edge',
      { left: 900, bottom: 100 },
      { width: 1000, height: 800 },
      { left: 600, top: 110 },
    ],
    [
      'in a narrow window',
      { left: 300, bottom: 100 },
      { width: 400, height: 800 },
      { left: 20, top: 110 },
    ],
    [
      'near the bottom',
      { left: 100, bottom: 700 },
      { width: 1000, height: 800 },
      { left: 100, top: 330 },
    ],
    [
      'in a low window',
      { left: 100, bottom: 100 },
      { width: 1000, height: 300 },
      { left: 100, top: 20 },
    ],
  ])('opens %s', (_name, caret, viewport, position) => {
    expect(smartNotePopupPosition(caret, viewport)).toEqual(position)
  })
})
