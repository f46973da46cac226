import { afterEach, describe, expect, it, vi } from 'vitest'
import { postInPieces, textPieces } from './files'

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

describe('postInPieces', () => {
  afterEach(() => {
    vi.unstubAllGlobals()
  })

  // The host's upload addresses are served only inside the host: here fetch stands in for it.
  it('cancels the upload when a piece cannot be sent, and rejects with the failure', async () => {
    const sent: string[] = []
    vi.stubGlobal('fetch', (url: string) => {
      sent.push(url)
      if (url.endsWith('/cancel')) return Promise.resolve(new Response(''))
      return sent.length === 1
        ? Promise.resolve(new Response(''))
        : Promise.reject(new TypeError('Load failed'))
    })
    await expect(
      postInPieces(
        'orvanta://localhost/__orvanta/write/t',
        'abcdefgh'.repeat(2 ** 20),
        (why) => `failed: ${why}`,
      ),
    ).rejects.toBe('failed: Load failed')
    expect(sent).toEqual([
      'orvanta://localhost/__orvanta/write/t',
      'orvanta://localhost/__orvanta/write/t/last',
      'orvanta://localhost/__orvanta/write/t/cancel',
    ])
  })
})
