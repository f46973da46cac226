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

// An inert document: nothing in the notes loads or runs while they are rewritten. Each card's
// image is the editor document's.
function parseWithCardImages(html: string, doc: JSONContent | null | undefined): HTMLElement {
  const root = new DOMParser().parseFromString(`<body>${html}</body>`, 'text/html').body
  const cards = root.querySelectorAll('div[data-type="snapshotCard"]')
  if (cards.length > 0 && doc) {
    snapshotImages(doc).forEach((source, index) => {
      const image = cards[index]?.querySelector('img')
      if (image && source) image.setAttribute('src', source)
    })
  }
  return root
}

/**
 * Notes HTML made ready for a file: each snapshot card's image taken from the editor's document,
 * and every highlight drawn with an inline band that needs no stylesheet. "" for "".
 */
export function normalizeExportHtml(html: string, doc?: JSONContent | null): string {
  if (!html) return ''
  // The new style comes first: of two style attributes the first one counts.
  return parseWithCardImages(html, doc).innerHTML.replace(
    markOpening,
    (_, attributes: string) => `<mark style="${markStyle(markColor(attributes))}"${attributes}>`,
  )
}

/**
 * The same notes as an element, for the Markdown converter, which then needs no second parse of
 * megabytes of frames. Highlights get the band's style (all the converter reads of it); null for
 * no notes.
 */
export function normalizedNotesElement(html: string, doc?: JSONContent | null): HTMLElement | null {
  if (!html) return null
  const root = parseWithCardImages(html, doc)
  for (const mark of root.querySelectorAll('mark')) {
    const attributes = [...mark.attributes].map((a) => ` ${a.name}="${a.value}"`).join('')
    mark.setAttribute('style', markStyle(markColor(attributes)))
  }
  return root
}
