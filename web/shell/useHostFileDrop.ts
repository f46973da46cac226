import { useEffect, useRef } from 'react'
import { isInsideHost, onDragDropEvent, readFile, type Unlisten } from './host'
import { fileNameFromPath, mimeTypeFromPath } from './mediaFile'
import { isMediaType } from './mediaImport'

async function fileFromDroppedPath(path: string): Promise<File> {
  const name = fileNameFromPath(path)
  const type = mimeTypeFromPath(path)
  // A file the import refuses anyway is not read: it may be a film of several gigabytes.
  if (!isMediaType(type)) return new File([], name, { type })
  const bytes = await readFile(path)
  return new File([bytes as Uint8Array<ArrayBuffer>], name, { type })
}

/**
 * Inside the host: the window's file drops. Exactly one subscription stands while the caller is
 * mounted; the first dropped path goes to `importFile`.
 */
export function useHostFileDrop(
  setOverlay: (shown: boolean) => void,
  importFile: (file: File) => Promise<void>,
): void {
  const latest = useRef({ setOverlay, importFile })
  useEffect(() => {
    latest.current = { setOverlay, importFile }
  })

  useEffect(() => {
    if (!isInsideHost()) return
    let ended = false
    let unlisten: Unlisten | null = null
    onDragDropEvent(({ payload }) => {
      const { setOverlay, importFile } = latest.current
      switch (payload.type) {
        case 'enter':
        case 'over':
          setOverlay(true)
          return
        case 'leave':
          setOverlay(false)
          return
        case 'drop': {
          setOverlay(false)
          const path = payload.paths[0]
          if (path === undefined) return
          fileFromDroppedPath(path)
            .then(importFile)
            .catch((error: unknown) => console.error('Failed to read the dropped file:', error))
        }
      }
    }).then(
      (stop) => {
        // Unmounted while the subscription was being set up.
        if (ended) stop()
        else unlisten = stop
      },
      (error: unknown) => console.error('Failed to listen for dropped files:', error),
    )
    return () => {
      ended = true
      unlisten?.()
    }
  }, [])
}
