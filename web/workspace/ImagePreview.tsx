import { X } from 'lucide-react'
import { createPortal } from 'react-dom'
import { useAppStore } from '../store/appStore'

/** One image large over the whole window; closed by a click beside it or its close button. */
export function ImagePreview() {
  const url = useAppStore((s) => s.previewImageUrl)
  const setPreviewImageUrl = useAppStore((s) => s.setPreviewImageUrl)
  if (url === null) return null
  const close = () => setPreviewImageUrl(null)
  // Into the body, after the root: it stands above the help panel of the same level.
  return createPortal(
    <div
      data-image-preview=""
      onClick={close}
      className="fixed inset-0 z-50 flex items-center justify-center bg-[#0f172a66] backdrop-blur-[4px]"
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
