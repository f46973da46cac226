import { X } from 'lucide-react'
import { createPortal } from 'react-dom'

export function RetranscribeConfirm({
  onCancel,
  onConfirm,
}: {
  onCancel: () => void
  onConfirm: () => void
}) {
  return createPortal(
    <div className="fixed inset-0 z-[100] flex items-center justify-center bg-slate-900/40 backdrop-blur-sm">
      <div
        role="dialog"
        aria-modal="true"
        aria-labelledby="retranscribe-heading"
        className="anim-zoom-in relative w-[420px] max-w-[90vw] rounded-2xl bg-white p-6 shadow-2xl"
      >
        <button
          type="button"
          aria-label="关闭"
          onClick={onCancel}
          className="trans-color absolute top-4 right-4 rounded-lg p-1 text-slate-400 hover:bg-slate-100 hover:text-slate-700"
        >
          <X className="size-4" />
        </button>
        <h3 id="retranscribe-heading" className="text-lg font-bold text-slate-800">
          重新转写确认
        </h3>
        <p className="mt-3 text-sm text-slate-600">
          重新转写将<span className="font-semibold text-red-500">覆盖</span>当前已有的字幕内容。
        </p>
        <p className="mt-2 text-xs text-slate-400">
          注：您已生成的大纲、导图与右侧笔记不会受到影响。
        </p>
        <div className="mt-6 flex justify-end gap-3">
          <button
            type="button"
            onClick={onCancel}
            className="trans-color rounded-lg px-4 py-2 text-sm font-medium text-slate-600 hover:bg-slate-100"
          >
            取消
          </button>
          <button
            type="button"
            onClick={onConfirm}
            className="trans-color rounded-lg bg-brand-600 px-4 py-2 text-sm font-medium text-white shadow-sm hover:bg-brand-700"
          >
            确定重新转写
          </button>
        </div>
      </div>
    </div>,
    document.body,
  )
}
