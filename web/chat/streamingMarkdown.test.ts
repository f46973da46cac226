// The streaming cut made while rendering, against the Markdown kit's own hook, piece by piece.
import { act, renderHook } from '@testing-library/react'
import { useStreaming } from '@ant-design/x-markdown'
import { describe, expect, it } from 'vitest'
import { streamingMarkdown, type StreamCache } from './streamingMarkdown'

const tags = { link: 'incomplete-link', image: 'incomplete-image', table: 'incomplete-table' }
// The kit writes a placeholder only for a tag the components draw.
const components = Object.fromEntries(Object.values(tags).map((tag) => [tag, () => null]))
const streaming = { hasNextChunk: true, incompleteMarkdownComponentMap: tags }

/** What the kit's hook gives after each piece of `text`, and what the cut gives. */
function bothPieceByPiece(text: string, size: number) {
  const kit = renderHook(({ input }) => useStreaming(input, { streaming, components }), {
    initialProps: { input: '' },
  })
  const kitOutputs: string[] = []
  const ours: string[] = []
  let cache: StreamCache | undefined
  for (let end = size; end < text.length + size; end += size) {
    const input = text.slice(0, end)
    act(() => kit.rerender({ input }))
    kitOutputs.push(kit.result.current)
    const next = streamingMarkdown(input, cache, tags)
    cache = next.cache
    ours.push(next.output)
  }
  kit.unmount()
  return { kitOutputs, ours }
}

describe('streamingMarkdown', () => {
  it.each([
    ['a link', '参见 [讲义](https://example.com/rank) 和 [另一个'],
    ['an image', '如图 ![示意](https://example.com/a.png) 再看 ![b](x'],
    ['a table', '| 名称 | 值 |\n| --- | --- |\n| 秩 | 2 |\n\n后文'],
    ['a table without rows', '前文\n\n| 名称 | 值 |\n| --'],
    ['emphasis', '这是**重点**和 *斜体 与 _下划_ 结尾 **未完'],
    ['a list and inline code', '- 第一项\n- `code` 项\n* **粗体\n+ 末项 `未完'],
    ['a fence', '```python\nx = [1](2) **a\n```\n之后 [链接](u)'],
    ['a tilde fence left open', '~~~\n| a | b |\n[x'],
    ['raw HTML', '文字 <span>内联</span> 和 </di'],
    ['lone surrogates in a link', '[\ud800半\udc00](u'],
    ['a bang alone', '结尾!'],
  ])('gives what the kit gives for %s, one, three and seven characters at a time', (_n, text) => {
    for (const size of [1, 3, 7]) {
      const { kitOutputs, ours } = bothPieceByPiece(text, size)
      expect(ours).toEqual(kitOutputs)
    }
  })

  it('starts again on a text that does not continue the one before', () => {
    const first = streamingMarkdown('旧的 [链', undefined, tags)
    const next = streamingMarkdown('新的 **重', first.cache, tags)
    expect(next.output).toBe(streamingMarkdown('新的 **重', undefined, tags).output)
    expect(streamingMarkdown('', next.cache, tags).output).toBe('')
  })
})
