import { App as UiKit } from 'antd'
import { useEffect, useRef } from 'react'
import { isInsideHost, type Unlisten } from '../host/bridge'
import { onDragDropEvent } from '../host/drops'
import { fileNameFromPath, mimeTypeFromPath } from '../library/mediaFile'
import { isMediaType } from '../library/mediaImport'
import { layDropCatcher, type DropCatcher } from './dropCatcher'

export const unreadableDropMessage = '无法读取拖入的文件'

// WebKit hands the catcher its files before the host reports the drop; the wait only bounds a
// drop that WebKit never delivered.
const dropWaitMs = 5000

/** The file the user dropped at `path`, from disk, with the name and type its path gives. */
async function droppedFile(catcher: DropCatcher | null, path: string): Promise<File> {
  const name = fileNameFromPath(path)
  const type = mimeTypeFromPath(path)
  // A file the import refuses anyway is not waited for: the refusal needs only its name.
  if (!isMediaType(type)) return new File([], name, { type })
  if (!catcher) throw new Error('the drop reached no file input')
  const files = await catcher.files(dropWaitMs)
  const file = files.find((candidate) => candidate.name === name)
  // WebKit gives a file that went away before the drop as an empty one.
  if (!file || file.size === 0) throw new Error(`the dropped file ${name} cannot be read`)
  // WebKit's own File when it already has the path's type, as a picked file goes on; otherwise
  // a wrapper over the same disk-backed contents with that type (neither reads the file).
  if (file.type === type) return file
  return new File([file], name, { type, lastModified: file.lastModified })
}

/**
 * Inside the host: the window's file drops. Exactly one subscription stands while the caller is
 * mounted; the first dropped path goes to `importFile`, as the file WebKit dropped on the catcher.
 */
export function useHostFileDrop(
  setOverlay: (shown: boolean) => void,
  importFile: (file: File) => Promise<void>,
): void {
  const { message } = UiKit.useApp()
  const latest = useRef({ setOverlay, importFile, message })
  useEffect(() => {
    latest.current = { setOverlay, importFile, message }
  })

  useEffect(() => {
    if (!isInsideHost()) return
    let ended = false
    let unlisten: Unlisten | null = null
    let catcher: DropCatcher | null = null
    const takeCatcher = () => {
      const taken = catcher
      catcher = null
      return taken
    }
    onDragDropEvent(({ payload }) => {
      const { setOverlay, importFile, message } = latest.current
      switch (payload.type) {
        case 'enter':
        case 'over':
          setOverlay(true)
          catcher ??= layDropCatcher()
          return
        case 'leave':
          setOverlay(false)
          takeCatcher()?.remove()
          return
        case 'drop': {
          setOverlay(false)
          const dropped = takeCatcher()
          const path = payload.paths[0]
          if (path === undefined) {
            dropped?.remove()
            return
          }
          droppedFile(dropped, path)
            .finally(() => dropped?.remove())
            .then(importFile, (error: unknown) => {
              console.error('Failed to read the dropped file:', error)
              void message.error(unreadableDropMessage)
            })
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
      takeCatcher()?.remove()
    }
  }, [])
}
