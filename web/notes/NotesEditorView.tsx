import { AlertCircle, Camera, Clock, Download, Sparkles, X } from 'lucide-react'
import { type ReactNode, useEffect, useState } from 'react'
import { useAppStore } from '../store/appStore'
import type { PopupPosition, SmartNoteContext } from './smartNoteContext'
import { notesFailureText } from './notesFailure'
import { loadedNotesEditorKit, type NotesEditorHandle } from './useNotesEditor'

export const notesHeldText = '笔记暂存在内存中，尚未写入磁盘，存储恢复后会自动保存'

export interface NotesEditorViewProps {
  notes: NotesEditorHandle
  onOpenExport: () => void
  onOpenSmartNote: (context: SmartNoteContext, position: PopupPosition) => void
}

function HeaderButton({
  icon,
  label,
  disabled,
  onClick,
  accent = false,
}: {
  icon: ReactNode
  label: string
  disabled: boolean
  onClick: () => void
  accent?: boolean
}) {
  return (
    <button
      type="button"
      disabled={disabled}
      onClick={onClick}
      className={`trans-base flex items-center gap-1.5 rounded-lg px-2.5 py-1.5 text-xs font-semibold disabled:cursor-not-allowed disabled:opacity-40 ${
        accent
          ? 'bg-gradient-to-r from-brand-500 to-purple-500 text-white shadow-sm hover:shadow-glow'
          : 'border border-slate-200 bg-white text-slate-600 hover:border-brand-200 hover:text-brand-600'
      }`}
    >
      {icon}
      {label}
    </button>
  )
}

function DamagedNotesLock({ onReset }: { onReset: () => void }) {
  return (
    <div className="flex flex-1 flex-col items-center justify-center gap-3 p-8 text-center">
      <div className="flex size-12 items-center justify-center rounded-full bg-red-50 text-red-500">
        <AlertCircle className="size-6" />
      </div>
      <h3 className="text-base font-semibold text-slate-800">笔记数据异常</h3>
      <p className="text-xs leading-relaxed text-slate-500">
        系统检测到当前主题的笔记数据因非正常中断而损坏（DIRTY 状态）。
        <br />
        为防止数据进一步恶化，已自动锁定该主题的笔记编辑功能。
      </p>
      <button
        type="button"
        onClick={onReset}
        className="rounded-lg bg-red-500 px-4 py-2 text-sm font-semibold text-white hover:bg-red-600"
      >
        清空并重置此笔记
      </button>
    </div>
  )
}

function SaveFailure({ failure }: { failure: string }) {
  return (
    <div
      role="alert"
      data-notes-save-failure=""
      className="flex shrink-0 items-start gap-2 rounded-lg border border-red-200 bg-red-50 px-3 py-2 text-xs text-red-700"
    >
      <AlertCircle className="mt-px size-4 shrink-0" />
      <div className="min-w-0">
        <p className="font-semibold">{notesFailureText(failure)}</p>
        <p>{notesHeldText}</p>
        <p className="break-all opacity-70">{failure}</p>
      </div>
    </div>
  )
}

function AltEnterHint({ onClose }: { onClose: () => void }) {
  const key = 'rounded border border-slate-300 bg-white px-1 font-mono text-[10px] text-slate-600'
  return (
    <div
      data-alt-enter-hint=""
      className="mt-2 flex items-center gap-1.5 self-start rounded-lg bg-slate-800/80 px-2.5 py-1 text-xs text-white"
    >
      <kbd className={key}>Alt</kbd>
      <span>+</span>
      <kbd className={key}>Enter</kbd>
      <span className="ml-1">可暂停/播放视频</span>
      <button
        type="button"
        title="关闭提示"
        aria-label="关闭提示"
        // On mouse down, so the editor keeps the focus.
        onMouseDown={(event) => {
          event.preventDefault()
          onClose()
        }}
        className="ml-1 text-white/70 hover:text-white"
      >
        <X className="size-3" />
      </button>
    </div>
  )
}

/** The notes tab: actions, toolbar and editor of the active topic, or the lock of damaged notes. */
export function NotesEditorView({ notes, onOpenExport, onOpenSmartNote }: NotesEditorViewProps) {
  const { editor, topic, isDamaged, canInsert, saveFailure } = notes
  // An editor exists only once the kit's chunk has loaded.
  const kit = editor ? loadedNotesEditorKit() : null
  const bannerDismissed = useAppStore((state) => state.isAltEnterBannerDismissed)
  const setBannerDismissed = useAppStore((state) => state.setAltEnterBannerDismissed)
  const [hasFocus, setHasFocus] = useState(false)
  const [hintClosed, setHintClosed] = useState(false)

  useEffect(() => {
    if (!editor) return
    const onFocus = () => setHasFocus(true)
    const onBlur = () => setHasFocus(false)
    editor.on('focus', onFocus)
    editor.on('blur', onBlur)
    return () => {
      editor.off('focus', onFocus)
      editor.off('blur', onBlur)
    }
  }, [editor])

  const openSmartNote = () => {
    const prepared = notes.prepareSmartNote()
    if (prepared) onOpenSmartNote(prepared.context, prepared.position)
  }

  return (
    <div className="flex h-full min-h-0 flex-col gap-3 p-4" data-notes-view="">
      <div className="flex shrink-0 items-center gap-2">
        <HeaderButton
          icon={<Sparkles className="size-3.5" />}
          label="智能记笔记"
          disabled={!canInsert}
          onClick={openSmartNote}
          accent
        />
        <HeaderButton
          icon={<Clock className="size-3.5" />}
          label="插入时间戳"
          disabled={!canInsert}
          onClick={notes.insertTimestamp}
        />
        <HeaderButton
          icon={<Camera className="size-3.5" />}
          label="截图笔记"
          disabled={!canInsert}
          onClick={notes.insertSnapshot}
        />
        <button
          type="button"
          title="导出内容"
          aria-label="导出内容"
          // The notes are exported from the editor: until it is there they would be left out.
          disabled={!topic || !editor}
          onClick={onOpenExport}
          className="trans-base ml-auto flex size-8 items-center justify-center rounded-lg text-slate-500 hover:bg-white hover:text-brand-600 disabled:cursor-not-allowed disabled:opacity-40"
        >
          <Download className="size-4" />
        </button>
      </div>

      {saveFailure !== null && <SaveFailure failure={saveFailure} />}

      <div
        className={`flex min-h-0 flex-1 flex-col overflow-hidden rounded-2xl border border-white/80 bg-white/70 shadow-sm ${
          topic ? '' : 'opacity-60'
        }`}
      >
        {!topic && (
          <div className="flex flex-1 items-center justify-center text-sm text-slate-400">
            请先在左侧选择一个主题
          </div>
        )}
        {topic && isDamaged && <DamagedNotesLock onReset={() => void notes.resetDamagedNotes()} />}
        {topic && !isDamaged && kit && <kit.NotesToolbar editor={editor} />}
        {/* Mounted always: the one editor lives as long as the panel. */}
        <div
          className={`min-h-0 flex-1 overflow-y-auto ${topic && !isDamaged ? '' : 'hidden'}`}
          data-notes-scroller=""
        >
          {kit && <kit.EditorContent editor={editor} />}
        </div>
      </div>

      {hasFocus && !bannerDismissed && !hintClosed && (
        <AltEnterHint
          onClose={() => {
            setHintClosed(true)
            setBannerDismissed(true)
          }}
        />
      )}
    </div>
  )
}
