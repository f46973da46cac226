// The editor's HTML for saving, built block by block. Document nodes are immutable and shared
// between versions, so a block that did not change keeps its HTML: a keystroke in a note of many
// snapshot cards no longer serialises every frame again.
import type { Editor } from '@tiptap/core'
import { DOMSerializer, type Node as DocNode, type Schema } from '@tiptap/pm/model'

const serializers = new WeakMap<Schema, DOMSerializer>()
const blockHtml = new WeakMap<DocNode, string>()

/** Exactly `editor.getHTML()`, reusing the HTML of blocks that did not change. */
export function editorHtml(editor: Editor): string {
  const { doc, schema } = editor.state
  let serializer = serializers.get(schema)
  if (!serializer) {
    serializer = DOMSerializer.fromSchema(schema)
    serializers.set(schema, serializer)
  }
  const target = document.implementation.createHTMLDocument()
  const container = target.createElement('div')
  let html = ''
  doc.forEach((block) => {
    let text = blockHtml.get(block)
    if (text === undefined) {
      container.replaceChildren(serializer.serializeNode(block, { document: target }))
      text = container.innerHTML
      blockHtml.set(block, text)
    }
    html += text
  })
  return html
}
