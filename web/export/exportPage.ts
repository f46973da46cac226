/** "&", "<" and ">" as entities, "&" first: text inside the page's elements. */
export function escapeHtmlText(text: string): string {
  return text.replaceAll('&', '&amp;').replaceAll('<', '&lt;').replaceAll('>', '&gt;')
}

const monospace =
  "ui-monospace, SFMono-Regular, Menlo, Monaco, Consolas, 'Liberation Mono', monospace"

/** The page's one style block; the wrapper carries the notes editor's content class. */
export const exportPageStyle = `
body { font-family: system-ui, -apple-system, 'Segoe UI', Roboto, 'Helvetica Neue', Arial, 'Noto Sans', 'PingFang SC', 'Microsoft YaHei', sans-serif; line-height: 1.6; color: #334155; margin: 0; padding: 28px; background: #f8fafc; }
.export-page { max-width: 920px; margin: 0 auto; background: #ffffff; border: 1px solid rgba(226, 232, 240, 0.9); border-radius: 28px; padding: 32px; box-shadow: 0 12px 40px rgba(15, 23, 42, 0.08); }
.ProseMirror { outline: none; font-size: 14px; line-height: 1.6; color: #334155; }
.ProseMirror > :first-child { margin-top: 0; }
.ProseMirror h1, .ProseMirror h2, .ProseMirror h3 { line-height: 1.3; font-weight: 600; color: #1e293b; margin-top: 1.5em; margin-bottom: 0.5em; }
.ProseMirror h1 { font-size: 1.5rem; }
.ProseMirror h2 { font-size: 1.25rem; }
.ProseMirror h3 { font-size: 1.125rem; }
.ProseMirror ul, .ProseMirror ol { padding-left: 1.5rem; margin: 0.5rem 0; }
.ProseMirror ul { list-style-type: disc; }
.ProseMirror ol { list-style-type: decimal; }
.ProseMirror blockquote { border-left: 3px solid #e2e8f0; padding-left: 1rem; color: #64748b; margin: 1rem 0; font-style: italic; }
.ProseMirror p { margin: 0 0 0.5rem; }
.ProseMirror img { max-width: 100%; height: auto; }
.ProseMirror code { font-family: ${monospace}; font-size: 0.92em; background: rgba(148, 163, 184, 0.18); padding: 0.12em 0.35em; border-radius: 6px; }
.ProseMirror pre { background: #0b1220; color: #e2e8f0; padding: 14px 16px; border-radius: 14px; overflow: auto; }
.ProseMirror pre code { background: transparent; padding: 0; color: inherit; font-size: 0.92em; }
mark { border-radius: 2px; padding: 0; margin: 0; color: inherit; }
.note-timestamp-chip { display: inline-flex; align-items: center; justify-content: center; padding: 2px 6px; border-radius: 6px; border: 1px solid rgb(199 210 254); background: rgb(238 242 255); color: rgb(79 70 229); font: 500 11px/1.2 'JetBrains Mono', monospace; text-decoration: none; }
.note-snapshot-card { margin: 12px 0; border: 1px solid rgb(226 232 240 / 0.8); border-radius: 16px; padding: 12px; background: #ffffff; box-shadow: 0 1px 3px rgba(15, 23, 42, 0.04); }
.note-snapshot-header { display: flex; align-items: center; gap: 8px; margin-bottom: 12px; }
.note-snapshot-image { width: 100%; border-radius: 12px; border: 1px solid rgb(226 232 240 / 0.8); }
hr { border: none; border-top: 1px solid #e2e8f0; margin: 2rem 0; }
.outline-ts { display: inline-flex; align-items: center; font-family: ${monospace}; font-size: 12px; line-height: 1.2; padding: 2px 8px; border-radius: 999px; border: 1px solid rgba(129, 140, 248, 0.35); background: rgba(99, 102, 241, 0.08); color: #4f46e5; margin-right: 8px; cursor: default; user-select: text; text-decoration: none; white-space: nowrap; }
.flex { display: flex; }
.inline-flex { display: inline-flex; }
.items-center { align-items: center; }
.justify-center { justify-content: center; }
.align-middle { vertical-align: middle; }
.mr-1 { margin-right: 0.25rem; }
.text-xs { font-size: 0.75rem; line-height: 1rem; }
.text-sm { font-size: 0.875rem; line-height: 1.25rem; }
.text-slate-500 { color: #64748b; }
.text-slate-600 { color: #475569; }
`

/** Where the page loads Mermaid 10 from: the npm file, checked against its build-time hash. */
export const mermaidScriptUrl = `https://unpkg.com/mermaid@${__MERMAID_EXPORT__.version}/dist/mermaid.min.js`

const mermaidScript = `<script src="${mermaidScriptUrl}" integrity="${__MERMAID_EXPORT__.integrity}" crossorigin="anonymous"></script>`

const mermaidTheme = {
  primaryColor: '#eef2ff',
  primaryTextColor: '#334155',
  primaryBorderColor: '#818cf8',
  lineColor: '#94a3b8',
  secondaryColor: '#f8fafc',
  tertiaryColor: '#ffffff',
}

// Without the renderer (offline, or a file that failed its check) the diagram stays as text. It
// starts before the window's load event, on which the renderer would start itself unconfigured.
const renderScript = `<script>
document.addEventListener('DOMContentLoaded', function () {
  if (!window.mermaid) return
  window.mermaid.initialize({ startOnLoad: false, theme: 'base', themeVariables: ${JSON.stringify(mermaidTheme)} })
  window.mermaid.run({ querySelector: '.mermaid' })
})
</script>`

/** The self-contained page around `body`: title and heading escaped, both scripts always. */
export function buildExportPage(title: string, body: string): string {
  const safeTitle = escapeHtmlText(title)
  return `<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>${safeTitle}</title>
<style>${exportPageStyle}</style>
</head>
<body>
<div class="export-page">
<div class="ProseMirror">
<h1>${safeTitle}</h1>
${body}
</div>
</div>
${mermaidScript}
${renderScript}
</body>
</html>
`
}
