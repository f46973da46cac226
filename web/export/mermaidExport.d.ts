/** The Mermaid 10 build the exported page loads, and the Subresource Integrity of its file. */
declare const __MERMAID_EXPORT__: {
  version: string
  integrity: string
}
