import { memo } from 'react'
import { Prism as SyntaxHighlighter } from 'react-syntax-highlighter'
import { vscDarkPlus } from 'react-syntax-highlighter/dist/esm/styles/prism'

const blockStyle = {
  margin: 0,
  padding: '12px',
  background: 'transparent',
  fontSize: '13px',
}

/**
 * Prism highlighting on the code block's own dark background; loaded with the first code block.
 * Kept while its code is unchanged: a streamed answer redraws every block at every piece.
 */
export default memo(function CodeHighlighter({ code, lang }: { code: string; lang: string }) {
  return (
    <SyntaxHighlighter language={lang} style={vscDarkPlus} customStyle={blockStyle} PreTag="div">
      {code.replace(/\n$/, '')}
    </SyntaxHighlighter>
  )
})
