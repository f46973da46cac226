import TurndownService from 'turndown'

const markColorProperty = /(?:^|;)\s*(?:background-color|background-image|--[\w-]*color)\s*:/i

function isColoured(mark: HTMLElement): boolean {
  return (
    (mark.getAttribute('data-color') ?? '').trim() !== '' ||
    markColorProperty.test(mark.getAttribute('style') ?? '')
  )
}

function isElement(node: Node | null, tag: string): node is HTMLElement {
  return node?.nodeType === 1 && node.nodeName === tag
}

function hasDataType(node: Node, tag: string, type: string): node is HTMLElement {
  return isElement(node, tag) && node.getAttribute('data-type') === type
}

let service: TurndownService | undefined

function turndown(): TurndownService {
  if (service) return service
  // Its other defaults are the forms the file uses: "*" bullets, "_" emphasis, "* * *" rules.
  service = new TurndownService({ headingStyle: 'atx', codeBlockStyle: 'fenced' })
  service.addRule('highlight', {
    filter: 'mark',
    replacement: (content, node) => {
      const text = content.trim()
      if (text === '') return ''
      const mark = node as HTMLElement
      const marked = isColoured(mark) && !text.includes('\n') ? `==${text}==` : `**${text}**`
      return isElement(mark.nextSibling, 'MARK') ? `${marked} ` : marked
    },
  })
  service.addRule('timestampTag', {
    filter: (node) => hasDataType(node, 'SPAN', 'timestampTag'),
    replacement: (_, node) =>
      ` \`[${(node as HTMLElement).getAttribute('data-time-label') ?? ''}]\` `,
  })
  service.addRule('snapshotCard', {
    filter: (node) => hasDataType(node, 'DIV', 'snapshotCard'),
    replacement: (_, node) => {
      const card = node as HTMLElement
      const label = card.getAttribute('data-time-label') ?? ''
      const source = card.querySelector('img')?.getAttribute('src') ?? ''
      return `\n\n---\n**📸 截图 [${label}]**\n\n![](${source})\n\n---\n\n`
    },
  })
  return service
}

/**
 * Notes HTML (or notes already parsed) as Markdown: highlights as "==…==", chips as inline code,
 * cards with their image.
 */
export function exportHtmlToMarkdown(html: string | HTMLElement): string {
  if (!html) return ''
  return turndown().turndown(html)
}
