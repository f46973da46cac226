import { Suspense, useState, type DragEvent } from 'react'
import { lazyView, usePreloadAfterFirstPaint } from './common/lazyView'
import { isInsideHost } from './host/bridge'
import { DropOverlay } from './shell/DropOverlay'
import { Sidebar } from './shell/Sidebar'
import { StorageWriteNotice } from './shell/StorageWriteNotice'
import { useHostFileDrop } from './shell/useHostFileDrop'
import { useMediaImport } from './library/useMediaImport'
import { useGlobalShortcuts } from './shortcuts/useGlobalShortcuts'
import { useAppStore } from './store/appStore'
import { MainPane } from './workspace/MainPane'
import { RightPanel } from './workspace/RightPanel'

// Overlays the first paint never shows: their code loads after it.
const imagePreview = lazyView(async () => (await import('./workspace/ImagePreview')).ImagePreview)
const shortcutHelp = lazyView(
  async () => (await import('./shortcuts/ShortcutHelpPanel')).ShortcutHelpPanel,
)
const preloads = [imagePreview.preload, shortcutHelp.preload]

function stop(event: DragEvent) {
  event.preventDefault()
  event.stopPropagation()
}

/** The window: sidebar, main pane, right panel and the overlays above them. */
export function App() {
  const [isDragging, setIsDragging] = useState(false)
  const { importFile } = useMediaImport()
  const isPreviewOpen = useAppStore((s) => s.previewImageUrl !== null)
  const isHelpOpen = useAppStore((s) => s.isShortcutPanelOpen)
  usePreloadAfterFirstPaint(preloads)
  useGlobalShortcuts()
  useHostFileDrop(setIsDragging, importFile)

  // Inside the host the window reports drops itself; the browser's drag events are ignored there.
  const browserDrop = isInsideHost()
    ? {}
    : {
        onDragOver: (event: DragEvent) => {
          stop(event)
          if (event.dataTransfer.types.includes('Files')) setIsDragging(true)
        },
        onDragLeave: (event: DragEvent) => {
          stop(event)
          // Moving onto a child view also fires a leave; only leaving the root ends the drag.
          if (event.target === event.currentTarget) setIsDragging(false)
        },
        onDrop: (event: DragEvent) => {
          stop(event)
          setIsDragging(false)
          const file = event.dataTransfer.files[0]
          if (file) void importFile(file)
        },
      }

  return (
    <div
      data-orvanta-root=""
      className="flex h-full w-full flex-col overflow-hidden font-sans antialiased selection:bg-brand-100 selection:text-brand-900"
      {...browserDrop}
    >
      <div className="flex min-h-0 w-full flex-1 overflow-hidden">
        <Sidebar />
        <MainPane />
        <RightPanel />
      </div>
      {/* Lasting notices stand below the workspace in the window's flow: the workspace shrinks
          by their height and none of them covers work. */}
      <StorageWriteNotice />
      {isPreviewOpen && (
        <Suspense>
          <imagePreview.View />
        </Suspense>
      )}
      {/* In the root, not portalled: the preview, drawn into the body, stands above it. */}
      {isHelpOpen && (
        <Suspense>
          <shortcutHelp.View />
        </Suspense>
      )}
      {isDragging && <DropOverlay />}
    </div>
  )
}
