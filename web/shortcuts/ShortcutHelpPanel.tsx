import { X } from 'lucide-react'
import { Fragment } from 'react'
import { useAppStore } from '../store/appStore'

/** The help rows: what a key does, its keys in ordinary use and while typing in the notes. */
export const shortcutHelpRows: { desc: string; normal: string; note: string }[] = [
  { desc: '全局知识库检索', normal: 'Ctrl + K', note: 'Ctrl + K' },
  { desc: '播放 / 暂停视频', normal: 'Space / Alt + Enter', note: 'Alt + Enter' },
  { desc: '快退 / 快进 5 秒', normal: '← / →', note: 'Ctrl + ← / Ctrl + →' },
  { desc: '音量调节', normal: '↑ / ↓', note: 'Ctrl + ↑ / Ctrl + ↓' },
  { desc: '一键截图打点并插入笔记', normal: 'Alt + S', note: 'Alt + S' },
  { desc: '打开此帮助面板', normal: 'Shift + ?', note: '-' },
]

function KeyCell({ text }: { text: string }) {
  if (text === '-') return <span className="text-xs text-slate-300">-</span>
  return (
    <span className="flex flex-wrap items-center justify-end gap-1.5">
      {text.split(' / ').map((keys, index) => (
        <Fragment key={index}>
          {index > 0 && <span className="text-[10px] text-slate-400">或</span>}
          <kbd className="rounded border border-slate-200 bg-slate-100 px-1.5 py-0.5 font-mono text-[11px] font-semibold whitespace-nowrap text-slate-700 shadow-[0_2px_0_#e2e8f0]">
            {keys}
          </kbd>
        </Fragment>
      ))}
    </span>
  )
}

/** The list of shortcuts, over the window while the UI store says it is open. */
export function ShortcutHelpPanel() {
  const open = useAppStore((s) => s.isShortcutPanelOpen)
  const setOpen = useAppStore((s) => s.setShortcutPanelOpen)
  if (!open) return null
  const close = () => setOpen(false)
  return (
    <div
      data-shortcut-help=""
      onClick={close}
      className="trans-opacity fixed inset-0 z-50 flex items-center justify-center bg-slate-900/40 backdrop-blur-sm"
    >
      <div
        role="dialog"
        aria-modal="true"
        aria-labelledby="shortcut-help-heading"
        onClick={(event) => event.stopPropagation()}
        className="anim-zoom-in w-[680px] max-w-[92vw] rounded-2xl bg-white p-6 shadow-2xl"
      >
        <div className="mb-5 flex items-center justify-between">
          <h2 id="shortcut-help-heading" className="text-lg font-bold text-slate-800">
            键盘快捷键
          </h2>
          <button
            type="button"
            aria-label="关闭"
            onClick={close}
            className="trans-color rounded-lg p-1.5 text-slate-400 hover:bg-slate-100 hover:text-slate-700"
          >
            <X className="size-5" />
          </button>
        </div>
        <div className="grid grid-cols-[minmax(160px,1fr)_minmax(180px,auto)_minmax(180px,auto)] items-center gap-x-4 gap-y-3">
          {['功能说明', '常规', '记笔记时'].map((heading, index) => (
            <span
              key={heading}
              className={`text-xs font-bold text-slate-400 uppercase ${index > 0 ? 'text-right' : ''}`}
            >
              {heading}
            </span>
          ))}
          {shortcutHelpRows.map((row) => (
            <Fragment key={row.desc}>
              <span className="text-sm text-slate-700">{row.desc}</span>
              <span className="flex justify-end" data-keys="normal">
                <KeyCell text={row.normal} />
              </span>
              <span className="flex justify-end" data-keys="note">
                <KeyCell text={row.note} />
              </span>
            </Fragment>
          ))}
        </div>
        <p className="mt-8 text-center text-xs text-slate-400">点击空白处或按 Esc 键关闭</p>
      </div>
    </div>
  )
}
