import type { Mermaid } from 'mermaid'

let loading: Promise<Mermaid> | undefined

/** The diagram renderer, loaded and configured on first use; one for the whole page. */
export function loadMermaid(): Promise<Mermaid> {
  loading ??= import('mermaid').then(
    ({ default: mermaid }) => {
      mermaid.initialize({ startOnLoad: false, securityLevel: 'strict', theme: 'default' })
      return mermaid
    },
    (failure: unknown) => {
      // A failed load (a missing chunk) is tried again by the next diagram.
      loading = undefined
      throw failure
    },
  )
  return loading
}
