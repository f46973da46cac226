import { Image } from 'antd'
import { useEffect, useState } from 'react'
import { loadMermaid } from './loadMermaid'

export const mermaidErrorText = 'Mermaid 语法错误或正在生成中'

const newRenderId = () => `mermaid-${Math.random().toString(36).slice(2)}-${Date.now()}`

// The renderer builds its scratch container as "d" + the render id and leaves it after a failure.
const scratchOf = (id: string) => document.getElementById(`d${id}`)

/** One Mermaid diagram, drawn as an image that opens a full-screen preview. */
export function MermaidChart({ chart }: { chart: string }) {
  const [id] = useState(newRenderId)
  const [drawn, setDrawn] = useState({ svg: '', error: '' })

  useEffect(() => {
    let cancelled = false
    const hideScratch = () => {
      const scratch = scratchOf(id)
      if (scratch) scratch.style.display = 'none'
    }
    void (async () => {
      try {
        const mermaid = await loadMermaid()
        // Failures are shown by this block; the renderer's own error output stays off the page.
        mermaid.parseError = () => undefined
        const { svg } = await mermaid.render(id, chart)
        if (cancelled) return
        setDrawn({ svg, error: '' })
      } catch {
        if (cancelled) return
        setDrawn({ svg: '', error: mermaidErrorText })
      }
      hideScratch()
    })()
    return () => {
      cancelled = true
      scratchOf(id)?.remove()
    }
  }, [chart, id])

  if (drawn.error) {
    return (
      <pre className="my-2 rounded-lg border border-red-200 bg-red-50 p-3 text-xs whitespace-pre-wrap text-red-600">
        {drawn.error}
      </pre>
    )
  }
  if (drawn.svg) {
    return (
      <div className="my-2 rounded-lg border border-slate-200 bg-white p-3" data-mermaid-chart="">
        <Image
          src={`data:image/svg+xml;charset=utf-8,${encodeURIComponent(drawn.svg)}`}
          alt="Mermaid Chart"
          width="100%"
          style={{ cursor: 'zoom-in' }}
          preview={{ cover: '点击查看大图' }}
        />
      </div>
    )
  }
  return <div className="my-2 text-xs text-slate-400">Mermaid 渲染中...</div>
}
