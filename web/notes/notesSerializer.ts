// The editor's HTML for saving, built block by block. Document nodes are immutable and shared
// between versions, so a block that did not change keeps its HTML: a keystroke in a note of many
// snapshot cards no longer serialises every frame again.
import type { Editor } from '@tiptap/core'
import { DOMSerializer, type Node as DocNode, type Schema } from '@tiptap/pm/model'

const serializers = new WeakMap<Schema, DOMSerializer>()
const blockHtml = new WeakMap<DocNode, string>()

function serializerOf(schema: Schema): DOMSerializer {
  let serializer = serializers.get(schema)
  if (!serializer) {
    serializer = DOMSerializer.fromSchema(schema)
    serializers.set(schema, serializer)
  }
  return serializer
}

function htmlOf(block: DocNode, schema: Schema, target: Document, container: HTMLElement): string {
  let text = blockHtml.get(block)
  if (text === undefined) {
    container.replaceChildren(serializerOf(schema).serializeNode(block, { document: target }))
    text = container.innerHTML
    blockHtml.set(block, text)
  }
  return text
}

function scratch() {
  const target = document.implementation.createHTMLDocument()
  return { target, container: target.createElement('div') }
}

/** The HTML of each top-level block of the editor's document, in order, reusing kept ones. */
export function editorBlocks(editor: Editor): string[] {
  const { doc, schema } = editor.state
  const { target, container } = scratch()
  const blocks: string[] = []
  doc.forEach((block) => {
    blocks.push(htmlOf(block, schema, target, container))
  })
  return blocks
}

/**
 * The blocks as one text, joined with `+`: the engine keeps that as a rope of the blocks and
 * copies them into one string only when the text is read whole, which a save never does.
 */
export function joinBlocks(blocks: readonly string[]): string {
  let html = ''
  for (const block of blocks) html += block
  return html
}

/** Exactly `editor.getHTML()`, reusing the HTML of blocks that did not change. */
export function editorHtml(editor: Editor): string {
  return joinBlocks(editorBlocks(editor))
}

/**
 * Serialises the blocks of the editor's document whose HTML is not kept yet, one block per task,
 * as the page has time. A load brings a document of new blocks; without this the first save
 * after it serialises every frame of the note at once. Gives the function that stops it.
 */
export function prepareEditorHtml(editor: Editor): () => void {
  let timer: ReturnType<typeof setTimeout> | undefined
  const { target, container } = scratch()
  const step = () => {
    if (editor.isDestroyed) return
    const { doc, schema } = editor.state
    let pending: DocNode | undefined
    doc.forEach((block) => {
      if (pending === undefined && !blockHtml.has(block)) pending = block
    })
    if (pending === undefined) return
    htmlOf(pending, schema, target, container)
    timer = setTimeout(step, 0)
  }
  timer = setTimeout(step, 0)
  return () => clearTimeout(timer)
}
