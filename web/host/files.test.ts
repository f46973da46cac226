import { afterEach, describe, expect, it, vi } from 'vitest'
import { uploadInPieces, textPieces } from './files'

const utf8 = (text: string) => Buffer.from(new TextEncoder().encode(text)).toString('hex')
const smile = '\u{1f600}' // two UTF-16 units

describe('textPieces', () => {
  it.each([
    ['an empty text', '', 4, ['']],
    ['a text shorter than a piece', 'abc', 4, ['abc']],
    ['whole pieces', 'abcdefgh', 4, ['abcd', 'efgh']],
    ['a pair across the cut', `abc${smile}def`, 4, ['abc', `${smile}de`, 'f']],
    ['a pair right after the cut', `abcd${smile}`, 4, ['abcd', smile]],
    ['pairs only', smile.repeat(3), 3, [smile, smile, smile]],
    ['a lone high half at the cut', 'abc\ud800xyz', 4, ['abc', '\ud800xyz']],
    ['Chinese text', '第一讲：热方程', 3, ['第一讲', '：热方', '程']],
  ])('cuts %s', (_, text, units, pieces) => {
    expect([...textPieces(text, units)]).toEqual(pieces)
  })

  it('encodes piece by piece to the bytes of the whole text', () => {
    const text = Array.from({ length: 500 }, (_, i) =>
      i % 3 ? smile : String.fromCharCode(0x4e00 + i),
    ).join('')
    for (const units of [2, 3, 7, 64]) {
      const pieces = [...textPieces(text, units)]
      expect(pieces.every((p) => p.length <= units)).toBe(true)
      expect(pieces.map(utf8).join('')).toBe(utf8(text))
    }
  })
})

describe('uploadInPieces', () => {
  afterEach(() => {
    vi.unstubAllGlobals()
  })

  // The host's upload command and cancel address are served only inside the host: here a bridge
  // that refuses the second piece, as the host does a failed one, stands in for it.
  it("sends each piece with its last flag, and cancels and rejects with the host's text", async () => {
    const calls: unknown[] = []
    const cancels: string[] = []
    vi.stubGlobal('__ORVANTA_HOST__', {
      invoke: (name: string, args: { text: string; last: boolean }) => {
        calls.push([name, args.text.length, args.last])
        return calls.length === 1 ? Promise.resolve(null) : Promise.reject('write refused')
      },
    })
    vi.stubGlobal('fetch', (url: string) => {
      cancels.push(url)
      return Promise.resolve(new Response('', { status: 404 }))
    })
    const url = 'orvanta://localhost/__orvanta/write/t'
    await expect(uploadInPieces(url, 'abcdefgh'.repeat(2 ** 20))).rejects.toBe('write refused')
    expect(calls).toEqual([
      ['upload_piece', 4 * 2 ** 20, false],
      ['upload_piece', 4 * 2 ** 20, true],
    ])
    expect(cancels).toEqual([`${url}/cancel`])
  })

  it('sends an empty text as one last piece', async () => {
    const calls: unknown[] = []
    vi.stubGlobal('__ORVANTA_HOST__', {
      invoke: (name: string, args: unknown) => {
        calls.push([name, args])
        return Promise.resolve(null)
      },
    })
    await uploadInPieces('u', '')
    expect(calls).toEqual([['upload_piece', { url: 'u', text: '', last: true }]])
  })
})
