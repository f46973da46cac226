// The notes document and its stored HTML. Export, search and the chat read notes through this
// schema, so what renderHTML writes here is a file format: attribute order included.
import {
  type AnyExtension,
  elementFromString,
  type Extensions,
  getSchema,
  getStyleProperty,
  getHTMLFromFragment,
  isValidCSSStyleValue,
  type JSONContent,
  Node,
} from '@tiptap/core'
import { Highlight } from '@tiptap/extension-highlight'
import { Link } from '@tiptap/extension-link'
import { Color, TextStyle } from '@tiptap/extension-text-style'
import { type DOMOutputSpec, DOMParser as SchemaParser, Node as DocNode } from '@tiptap/pm/model'
import { StarterKit } from '@tiptap/starter-kit'
import { damagedNotesMarker, emptyNotesHtml, notesToEditorHtml } from './notesHtml'

/** Options of both note nodes; the editor points `onSeek` at the player. */
export interface NoteNodeOptions {
  onSeek: (seconds: number) => void
}

/** Attributes of a `timestampTag`. */
export interface TimestampTagAttrs {
  seconds: number
  timeLabel: string
}

/** Attributes of a `snapshotCard`. */
export interface SnapshotCardAttrs extends TimestampTagAttrs {
  imageSrc: string
}

/** Whole seconds of a chip or card: anything but a finite number of at least 0 gives 0. */
export function normaliseSeconds(value: unknown): number {
  const seconds = typeof value === 'number' ? value : Number(value ?? Number.NaN)
  return Number.isFinite(seconds) && seconds > 0 ? Math.trunc(seconds) : 0
}

/** A chip's label, trimmed; blank or missing gives "00:00". */
export function normaliseLabel(value: unknown): string {
  const label = typeof value === 'string' ? value.trim() : ''
  return label || '00:00'
}

/**
 * A card's frame. Only inline images are kept: a remote source would make the page and every
 * export fetch that address.
 */
export function normaliseImageSrc(value: unknown): string {
  if (typeof value !== 'string' || !value.trim()) return ''
  return value.startsWith('data:image/') ? value : ''
}

const hexColor = /^#(?:[0-9a-f]{3,4}|[0-9a-f]{6}|[0-9a-f]{8})$/i
const namedColor = /^[a-z]+$/i
const functionalColor = /^(?:rgba?|hsla?)\([\d.%,/ \t]*\)$/i

/**
 * A colour read from outside HTML, or null. It lands inside an inline style (the highlight's
 * gradient), so anything that could add a `url(...)` or another declaration is dropped.
 */
export function readSafeColor(value: unknown): string | null {
  if (typeof value !== 'string') return null
  const color = value.trim()
  return hexColor.test(color) || namedColor.test(color) || functionalColor.test(color)
    ? color
    : null
}

const svgNs = 'http://www.w3.org/2000/svg'

type DomSpec = readonly [string, Readonly<Record<string, string>>, ...(DomSpec | string)[]]

// ProseMirror writes `style` through the CSSOM, which rewrites it (colours become rgb()); the
// stored form keeps our own text, so these elements are built with plain attributes, in order.
function writeDom(spec: DomSpec, namespace: string | null = null): Element {
  const [tag, attrs, ...children] = spec
  const ns = tag === 'svg' ? svgNs : namespace
  const element = ns ? document.createElementNS(ns, tag) : document.createElement(tag)
  for (const [name, value] of Object.entries(attrs)) element.setAttribute(name, value)
  for (const child of children)
    element.append(typeof child === 'string' ? child : writeDom(child, ns))
  return element
}

function markDom(tag: string, attrs: Readonly<Record<string, string>>): DOMOutputSpec {
  const dom = writeDom([tag, attrs])
  return { dom, contentDOM: dom }
}

const svgStroke = {
  stroke: 'currentColor',
  'stroke-width': '2',
  'stroke-linecap': 'round',
  'stroke-linejoin': 'round',
}
const chipIconWrapper = { class: 'mr-1', style: 'display: inline-flex; align-items: center;' }
const chipTitle = '点击跳转视频'

function playIcon(size: string): DomSpec {
  return [
    'svg',
    {
      xmlns: svgNs,
      width: size,
      height: size,
      viewBox: '0 0 24 24',
      fill: 'currentColor',
      ...svgStroke,
    },
    ['polygon', { points: '5 3 19 12 5 21 5 3' }],
  ]
}

const pictureIcon: DomSpec = [
  'svg',
  { xmlns: svgNs, width: '14', height: '14', viewBox: '0 0 24 24', fill: 'none', ...svgStroke },
  ['rect', { x: '3', y: '3', width: '18', height: '18', rx: '2', ry: '2' }],
  ['circle', { cx: '8.5', cy: '8.5', r: '1.5' }],
  ['polyline', { points: '21 15 16 10 5 21' }],
]

function readAttrs(element: HTMLElement): TimestampTagAttrs {
  return {
    seconds: normaliseSeconds(element.getAttribute('data-seconds')),
    timeLabel: normaliseLabel(element.getAttribute('data-time-label')),
  }
}

// Attributes are read and written by the nodes' own parse rules and renderHTML.
const timeAttributes = {
  seconds: { default: 0, rendered: false },
  timeLabel: { default: '00:00', rendered: false },
}

function writtenTime(attrs: Record<string, unknown>) {
  return {
    seconds: String(normaliseSeconds(attrs.seconds)),
    label: normaliseLabel(attrs.timeLabel),
  }
}

const noSeek = (): NoteNodeOptions => ({ onSeek: () => {} })

/** Inline time chip: seeks the video when clicked. */
export const TimestampTag = Node.create<NoteNodeOptions>({
  name: 'timestampTag',
  group: 'inline',
  inline: true,
  atom: true,
  selectable: false,

  addOptions: noSeek,

  addAttributes() {
    return timeAttributes
  },

  parseHTML() {
    // Above the text-style rule, which would otherwise take a styled chip span as a colour.
    return [
      { tag: 'span[data-type="timestampTag"]', priority: 60, getAttrs: readAttrs },
      { tag: 'orvanta-timestamp', getAttrs: readAttrs },
    ]
  },

  renderHTML({ node }) {
    const { seconds, label } = writtenTime(node.attrs)
    const dom = writeDom([
      'span',
      {
        'data-type': 'timestampTag',
        'data-seconds': seconds,
        'data-time-label': label,
        class: 'note-timestamp-chip',
        title: chipTitle,
        contenteditable: 'false',
      },
      ['span', chipIconWrapper, playIcon('12')],
      label,
    ])
    return { dom }
  },
})

function readCardAttrs(element: HTMLElement): SnapshotCardAttrs {
  return {
    ...readAttrs(element),
    imageSrc: normaliseImageSrc(element.getAttribute('data-image-src')),
  }
}

/** Block card with a captured frame and its moment; the frame is stored twice. */
export const SnapshotCard = Node.create<NoteNodeOptions>({
  name: 'snapshotCard',
  group: 'block',
  atom: true,
  selectable: true,
  draggable: true,

  addOptions: noSeek,

  addAttributes() {
    return { ...timeAttributes, imageSrc: { default: '', rendered: false } }
  },

  parseHTML() {
    return [
      { tag: 'div[data-type="snapshotCard"]', priority: 60, getAttrs: readCardAttrs },
      { tag: 'orvanta-snapshot-card', getAttrs: readCardAttrs },
    ]
  },

  renderHTML({ node }) {
    const { seconds, label } = writtenTime(node.attrs)
    const image = normaliseImageSrc(node.attrs.imageSrc)
    const dom = writeDom([
      'div',
      {
        'data-type': 'snapshotCard',
        'data-seconds': seconds,
        'data-time-label': label,
        'data-image-src': image,
        class: 'note-snapshot-card',
        contenteditable: 'false',
      },
      [
        'div',
        { class: 'note-snapshot-header' },
        [
          'span',
          {
            style:
              'font-size: 12px; color: #64748b; font-weight: 500; display: flex; align-items: center; gap: 6px;',
          },
          pictureIcon,
          '架构截图',
        ],
        [
          'span',
          {
            class: 'note-timestamp-chip',
            title: chipTitle,
            'data-seconds': seconds,
            style: 'margin-left: auto;',
          },
          ['span', chipIconWrapper, playIcon('10')],
          label,
        ],
      ],
      ['img', { src: image, class: 'note-snapshot-image', alt: '视频截图' }],
    ])
    return { dom }
  },
})

/** Text-style spans keep their style text as written. */
export const NoteTextStyle = TextStyle.extend({
  renderHTML({ HTMLAttributes }) {
    const attrs: Record<string, string> = {}
    for (const [name, value] of Object.entries(HTMLAttributes as Record<string, unknown>)) {
      if (value !== null && value !== undefined) attrs[name] = String(value)
    }
    return markDom('span', attrs)
  },
})

/** Text colour on the text-style mark, read only in forms that cannot leave the style. */
export const NoteColor = Color.extend({
  addGlobalAttributes() {
    return [
      {
        types: ['textStyle'],
        attributes: {
          color: {
            default: null,
            parseHTML: (element) =>
              readSafeColor(
                (getStyleProperty(element, 'color') ?? element.style.color).replace(/['"]+/g, ''),
              ),
            renderHTML: (attributes) =>
              isValidCSSStyleValue(attributes.color) ? { style: `color: ${attributes.color}` } : {},
          },
        },
      },
    ]
  },
})

/** Highlight drawn as a band over the lower 40 % of the line; the colour stays in `data-color`. */
export const NoteHighlight = Highlight.extend({
  addAttributes() {
    return {
      color: {
        default: null,
        parseHTML: (element) =>
          readSafeColor(
            element.getAttribute('data-color') ||
              getStyleProperty(element, 'background-color') ||
              element.style.backgroundColor,
          ),
        rendered: false,
      },
    }
  },

  renderHTML({ mark }) {
    const color: unknown = mark.attrs.color
    if (typeof color !== 'string' || !color) return markDom('mark', {})
    return markDom('mark', {
      'data-color': color,
      style: `background-color: transparent; background-image: linear-gradient(to top, ${color} 40%, transparent 40%);`,
    })
  },
}).configure({ multicolor: true })

/** Links always open outside, whatever target or class a pasted link carried. */
export const NoteLink = Link.extend({
  addAttributes() {
    return {
      href: { default: null, parseHTML: (element) => element.getAttribute('href') },
      target: { default: '_blank', parseHTML: () => null },
      rel: { default: 'noopener noreferrer nofollow', parseHTML: () => null },
    }
  },
})

/** The standard blocks and marks of the notes: no code blocks, headings 1 to 3. */
export const notesStarterKit = StarterKit.configure({
  codeBlock: false,
  link: false,
  // Its extra paragraph after a final card or list would change every loaded note.
  trailingNode: false,
  heading: { levels: [1, 2, 3] },
})

/** The notes schema's extensions with the given versions of the two note nodes. */
export function notesExtensionsWith(nodes: {
  timestampTag: AnyExtension
  snapshotCard: AnyExtension
}): Extensions {
  return [
    notesStarterKit,
    NoteLink,
    NoteTextStyle,
    NoteColor,
    NoteHighlight,
    nodes.timestampTag,
    nodes.snapshotCard,
  ]
}

/** The extensions that make up the notes schema, without editor views. */
export const notesSchemaExtensions: Extensions = notesExtensionsWith({
  timestampTag: TimestampTag,
  snapshotCard: SnapshotCard,
})

let schema: ReturnType<typeof getSchema> | undefined
function notesSchema() {
  schema ??= getSchema(notesSchemaExtensions)
  return schema
}

/**
 * How stored notes are parsed: blanks stay as written, since the editor writes the spaces of an
 * indent or after a chip as plain blanks that ordinary HTML reading would fold away.
 */
export const notesParseOptions = { preserveWhitespace: 'full' } as const

/** Notes HTML read into the notes document, as the editor would read it. */
export function notesHtmlToJson(html: string): JSONContent {
  return SchemaParser.fromSchema(notesSchema())
    .parse(elementFromString(html), notesParseOptions)
    .toJSON() as JSONContent
}

/** A notes document written as stored notes HTML. */
export function notesJsonToHtml(doc: JSONContent): string {
  return getHTMLFromFragment(DocNode.fromJSON(notesSchema(), doc).content, notesSchema())
}

/** A topic's stored notes as the document the editor shows; damaged notes give the empty one. */
export function storedNotesToJson(notes: unknown): JSONContent {
  const html = notesToEditorHtml(notes)
  return notesHtmlToJson(html === damagedNotesMarker ? emptyNotesHtml : html)
}
