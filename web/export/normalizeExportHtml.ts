import type { JSONContent } from '@tiptap/core'

const markOpening = /<mark\b([^>]*)>/gi
const defaultMarkColor = '#fef08a'

function markStyle(color: string): string {
  return (
    'border-radius: 2px; padding: 0 4px; box-decoration-break: clone; -webkit-box-decoration-break: clone; ' +
    'background-color: transparent !important; ' +
    `background-image: linear-gradient(to top, ${color} 0%, ${color} 40%, transparent 40%, transparent 100%) !important; ` +
    'opacity: 0.8;'
  )
}

function markColor(attributes: string): string {
  const data = /\bdata-color="([^"]*)"/i.exec(attributes)?.[1]
  if (data) return data.trim()
  const background = /background-color:([^;"]*)/i.exec(attributes)?.[1]
  return (background || defaultMarkColor).trim()
}

function snapshotImages(doc: JSONContent): string[] {
  const sources: string[] = []
  const walk = (node: JSONContent) => {
    if (node.type === 'snapshotCard') sources.push(String(node.attrs?.imageSrc ?? ''))
    for (const child of node.content ?? []) walk(child)
  }
  walk(doc)
  return sources
}

/**
 * Notes HTML made ready for a file: each snapshot card's image taken from the editor's document,
 * and every highlight drawn with an inline band that needs no stylesheet. "" for "".
 */
export function normalizeExportHtml(html: string, doc?: JSONContent | null): string {
  if (!html) return ''
  // An inert document: nothing in the notes loads or runs while they are rewritten.
  const root = new DOMParser().parseFromString(`<body>${html}</body>`, 'text/html').body
  const cards = root.querySelectorAll('div[data-type="snapshotCard"]')
  if (cards.length > 0 && doc) {
    snapshotImages(doc).forEach((source, index) => {
      const image = cards[index]?.querySelector('img')
      if (image && source) image.setAttribute('src', source)
    })
  }
  // The new style comes first: of two style attributes the first one counts.
  return root.innerHTML.replace(
    markOpening,
    (_, attributes: string) => `<mark style="${markStyle(markColor(attributes))}"${attributes}>`,
  )
}
