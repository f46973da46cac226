import { X } from 'lucide-react'
import { useEffect, useRef } from 'react'
import { createPortal } from 'react-dom'
import { useAppStore } from '../store/appStore'

const keyEvents = ['keydown', 'keypress', 'keyup'] as const

// While the preview is shown, no key but Esc (which the window's shortcuts close it with) reaches
// the page beneath: Space or Enter would still press its focused button or type into the notes.
function useKeysHeld(layer: { current: HTMLElement | null }, open: boolean) {
  useEffect(() => {
    if (!open) return
    const before = document.activeElement
    const shown = layer.current
    shown?.focus({ preventScroll: true })
    const hold = (event: KeyboardEvent) => {
      if (event.key === 'Escape' || event.key === 'Esc') return
      event.preventDefault()
      event.stopPropagation()
    }
    for (const type of keyEvents) window.addEventListener(type, hold, true)
    return () => {
      for (const type of keyEvents) window.removeEventListener(type, hold, true)
      // Back where the user was, if that is still on the page and nothing else took the focus.
      const focused = document.activeElement
      const unclaimed = focused === null || focused === document.body || focused === shown
      if (unclaimed && before instanceof HTMLElement && before.isConnected)
        before.focus({ preventScroll: true })
    }
  }, [layer, open])
}

/** One image large over the whole window; closed by a click beside it or its close button. */
export function ImagePreview() {
  const url = useAppStore((s) => s.previewImageUrl)
  const setPreviewImageUrl = useAppStore((s) => s.setPreviewImageUrl)
  const layer = useRef<HTMLDivElement | null>(null)
  useKeysHeld(layer, url !== null)
  if (url === null) return null
  const close = () => setPreviewImageUrl(null)
  // Into the body, after the root: it stands above the help panel of the same level.
  return createPortal(
    <div
      ref={layer}
      data-image-preview=""
      tabIndex={-1}
      onClick={close}
      className="fixed inset-0 z-50 flex items-center justify-center bg-[#0f172a66] outline-none backdrop-blur-[4px]"
    >
      <div
        data-image-preview-frame=""
        onClick={(event) => event.stopPropagation()}
        className="relative flex max-h-[90vh] max-w-[90vw] items-center justify-center p-4"
      >
        <img
          src={url}
          alt="预览大图"
          className="block max-h-[85vh] max-w-full rounded-xl object-contain shadow-[0_25px_50px_-12px_#00000040]"
        />
        <button
          type="button"
          aria-label="关闭"
          onClick={close}
          className="trans-color absolute -top-4 -right-4 rounded-full border border-white/20 bg-white/10 p-2 text-white backdrop-blur-md hover:bg-white/20"
        >
          <X size={20} strokeWidth={2} />
        </button>
      </div>
    </div>,
    document.body,
  )
}
