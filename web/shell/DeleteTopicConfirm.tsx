import { createPortal } from 'react-dom'

export interface DeleteTopicConfirmProps {
  title: string
  onCancel: () => void
  onConfirm: () => void
}

// Portalled to the body: the sidebar's backdrop blur would otherwise confine a fixed overlay.
export function DeleteTopicConfirm({ title, onCancel, onConfirm }: DeleteTopicConfirmProps) {
  return createPortal(
    <div className="fixed inset-0 z-[100] flex items-center justify-center bg-slate-900/40 backdrop-blur-sm">
      <div
        role="dialog"
        aria-modal="true"
        aria-labelledby="delete-topic-heading"
        className="anim-zoom-in w-[360px] max-w-[90vw] rounded-2xl bg-white p-6 shadow-2xl"
      >
        <h3 id="delete-topic-heading" className="text-lg font-bold text-slate-800">
          确认删除主题
        </h3>
        <p className="mt-3 text-sm break-all text-slate-500">删除后无法恢复：{title}</p>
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
            className="trans-color rounded-lg bg-red-500 px-4 py-2 text-sm font-medium text-white shadow-sm hover:bg-red-600"
          >
            确认删除
          </button>
        </div>
      </div>
    </div>,
    document.body,
  )
}
