import { describe, expect, it } from 'vitest'
import { createSseReader, extractStreamDelta } from './sse'

function collect() {
  const deltas: string[] = []
  const thinking: string[] = []
  const reader = createSseReader({
    onDelta: (text) => deltas.push(text),
    onThinkingDelta: (text) => thinking.push(text),
  })
  return { deltas, thinking, reader }
}

const chat = (content: unknown) => JSON.stringify({ choices: [{ delta: { content } }] })

describe('extractStreamDelta', () => {
  it.each([
    ['chat content', { choices: [{ delta: { content: '你' } }] }, '你'],
    ['empty chat content', { choices: [{ delta: { content: '' } }], delta: 'ignored' }, ''],
    [
      'chat content parts joined',
      { choices: [{ delta: { content: [{ text: 'a' }, { type: 'x' }, { text: 'b' }] } }] },
      'ab',
    ],
    ['responses delta', { type: 'response.output_text.delta', delta: '好' }, '好'],
    ['output texts joined', { output: [{ content: [{ text: '一' }, { text: '二' }] }] }, '一二'],
    [
      'a reasoning-only chat delta',
      { choices: [{ delta: { content: null, reasoning_content: '想' } }] },
      '',
    ],
    ['a completed event', { type: 'response.output_text.done', text: '全文' }, ''],
    ['no object', 42, ''],
  ])('reads %s', (_, event, expected) => {
    expect(extractStreamDelta(event)).toBe(expected)
  })
})

describe('createSseReader', () => {
  it('delivers complete events and keeps a half event for the next piece', () => {
    const { deltas, reader } = collect()
    const third = `data: ${chat('三')}\n\n`
    expect(reader.push(`data: ${chat('一')}\n\ndata: ${chat('二')}\n\n${third.slice(0, 12)}`)).toBe(
      false,
    )
    expect(deltas).toEqual(['一', '二'])
    reader.push(third.slice(12))
    expect(deltas).toEqual(['一', '二', '三'])
    expect(reader.text).toBe('一二三')
  })

  it.each([
    ['without a blank after data:', `data:${chat('x')}`],
    ['with a blank after data:', `data: ${chat('x')}`],
    ['beside event: and id: lines', `event: message\nid: 7\ndata: ${chat('x')}\n: comment`],
    ['with blanks around the line', `   data: ${chat('x')}   `],
  ])('reads an event %s', (_, event) => {
    const { deltas, reader } = collect()
    reader.push(`${event}\n\n`)
    expect(deltas).toEqual(['x'])
  })

  it('joins two data lines of one event with a line feed', () => {
    const { deltas, reader } = collect()
    reader.push('data: {"choices":[{"delta":\ndata: {"content":"合"}}]}\n\n')
    expect(deltas).toEqual(['合'])
  })

  it('skips an event that is not JSON and goes on', () => {
    const { deltas, reader } = collect()
    reader.push(`data: not json\n\ndata: ${chat('后')}\n\n`)
    expect(deltas).toEqual(['后'])
  })

  it('sends reasoning summaries to the thinking handler only', () => {
    const { deltas, thinking, reader } = collect()
    const event = (type: string, delta: string) => `data: ${JSON.stringify({ type, delta })}\n\n`
    reader.push(event('response.reasoning_summary_text.delta', '推理'))
    reader.push(event('response.output_text.delta', '答'))
    expect(thinking).toEqual(['推理'])
    expect(deltas).toEqual(['答'])
    expect(reader.text).toBe('答')
  })

  it('finishes at [DONE] and drops what follows it', () => {
    const { deltas, reader } = collect()
    expect(reader.push(`data: ${chat('前')}\n\ndata: [DONE]\n\ndata: ${chat('后')}\n\n`)).toBe(true)
    reader.flush()
    expect(deltas).toEqual(['前'])
  })

  it('never splits at carriage-return pairs, so the whole stream is one unreadable event', () => {
    const { deltas, reader } = collect()
    reader.push(`data: ${chat('a')}\r\n\r\ndata: ${chat('b')}\r\n\r\n`)
    expect(deltas).toEqual([])
    reader.flush()
    expect(deltas).toEqual([])
  })

  it('handles the rest of the buffer as a last event on flush', () => {
    const { deltas, reader } = collect()
    reader.push(`data: ${chat('尾')}`)
    expect(deltas).toEqual([])
    reader.flush()
    expect(deltas).toEqual(['尾'])
  })

  it('keeps going when a handler throws', () => {
    const seen: string[] = []
    const reader = createSseReader({
      onDelta: (text) => {
        seen.push(text)
        throw new Error('view failed')
      },
    })
    reader.push(`data: ${chat('1')}\n\ndata: ${chat('2')}\n\n`)
    expect(seen).toEqual(['1', '2'])
  })
})
