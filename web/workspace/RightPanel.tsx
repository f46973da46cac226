import { Suspense, useCallback, useEffect, useRef, useState } from 'react'
import {
  lazyView,
  useFirstPaintDone,
  useOpenedOnce,
  usePreloadAfterFirstPaint,
} from '../common/lazyView'
import { NotesEditorView } from '../notes/NotesEditorView'
import type { PopupPosition, SmartNoteContext } from '../notes/smartNoteContext'
import { useNotesEditor } from '../notes/useNotesEditor'
import { type RightPanelTab, useAppStore } from '../store/appStore'
import { useTopicStore } from '../store/topicStore'
import type { StructureFace } from '../structure/cubeTurn'
import type { StructureViewHandle } from '../structure/StructureView'

// Not drawn by the first paint: their code loads after it.
const structureView = lazyView(
  async () => (await import('../structure/StructureView')).StructureView,
)
const chatView = lazyView(async () => (await import('../chat/QAChatView')).QAChatView)
const exportDialog = lazyView(async () => (await import('../export/ExportDialog')).ExportDialog)
const smartNotePopup = lazyView(async () => (await import('./SmartNotePopup')).SmartNotePopup)
const preloads = [exportDialog.preload, smartNotePopup.preload]

const tabs: { value: RightPanelTab; label: string }[] = [
  { value: 'notes', label: '我的笔记' },
  { value: 'structure', label: '内容结构' },
  { value: 'qa', label: 'AI 问答' },
]

interface SmartNoteState {
  isOpen: boolean
  context: SmartNoteContext | null
  position: PopupPosition | null
}

/**
 * The right column: notes, structure and chat behind tabs, all mounted for the page's life (the
 * hidden ones from just after the first paint).
 */
export function RightPanel() {
  const tab = useAppStore((state) => state.rightPanelTab)
  const setTab = useAppStore((state) => state.setRightPanelTab)
  const notes = useNotesEditor()
  const painted = useFirstPaintDone()
  usePreloadAfterFirstPaint(preloads)
  const structure = useRef<StructureViewHandle | null>(null)
  // A face asked for before the structure view's code has loaded is selected once it has.
  const pendingFace = useRef<StructureFace | null>(null)
  const structureRef = useCallback((handle: StructureViewHandle | null) => {
    structure.current = handle
    if (handle && pendingFace.current) {
      handle.selectFace(pendingFace.current)
      pendingFace.current = null
    }
  }, [])
  const [isExportOpen, setExportOpen] = useState(false)
  const [smartNote, setSmartNote] = useState<SmartNoteState>({
    isOpen: false,
    context: null,
    position: null,
  })

  // Global search asks for the outline: every rise above 0 shows the structure tab's outline.
  useEffect(
    () =>
      useAppStore.subscribe((state, previous) => {
        if (
          state.outlineFocusTrigger !== previous.outlineFocusTrigger &&
          state.outlineFocusTrigger > 0
        ) {
          state.setRightPanelTab('structure')
          if (structure.current) structure.current.selectFace('outline')
          else pendingFace.current = 'outline'
        }
      }),
    [],
  )

  // The popup's note belongs to the lecture it was asked in: another topic closes it, which
  // aborts its request.
  useEffect(
    () =>
      useTopicStore.subscribe((state, previous) => {
        if (state.activeTopicId === previous.activeTopicId) return
        setSmartNote((current) => (current.isOpen ? { ...current, isOpen: false } : current))
      }),
    [],
  )

  const exportShown = useOpenedOnce(isExportOpen)
  const smartNoteShown = useOpenedOnce(smartNote.isOpen)
  const activeIndex = tabs.findIndex((candidate) => candidate.value === tab)
  const shown = (value: RightPanelTab) => (value === tab ? 'flex' : 'hidden')

  return (
    <aside
      data-right-panel=""
      data-export-open={isExportOpen ? 'true' : 'false'}
      className="relative z-10 flex h-full w-[420px] shrink-0 flex-col border-l border-white/60 bg-white/40"
    >
      <div className="shrink-0 px-4 pt-4">
        <div role="tablist" className="island-tab relative flex rounded-xl p-1">
          <span
            aria-hidden
            className="absolute top-1 bottom-1 left-1 rounded-lg bg-white shadow-sm transition-transform duration-300"
            style={{
              width: 'calc((100% - 0.5rem) / 3)',
              transform: `translateX(${Math.max(0, activeIndex) * 100}%)`,
            }}
          />
          {tabs.map(({ value, label }) => (
            <button
              key={value}
              type="button"
              role="tab"
              aria-selected={value === tab}
              onClick={() => setTab(value)}
              className={`relative z-10 flex-1 rounded-lg py-1.5 text-sm font-semibold transition-colors ${
                value === tab ? 'text-brand-600' : 'text-slate-500 hover:text-slate-700'
              }`}
            >
              {label}
            </button>
          ))}
        </div>
      </div>

      <div className="relative min-h-0 flex-1">
        <div className={`${shown('notes')} h-full flex-col`} data-tab-view="notes">
          <NotesEditorView
            notes={notes}
            onOpenExport={() => setExportOpen(true)}
            onOpenSmartNote={(context, position) =>
              setSmartNote({ isOpen: true, context, position })
            }
          />
        </div>
        <div className={`${shown('structure')} h-full flex-col`} data-tab-view="structure">
          {(painted || tab === 'structure') && (
            <Suspense>
              <structureView.View ref={structureRef} />
            </Suspense>
          )}
        </div>
        <div className={`${shown('qa')} h-full flex-col`} data-tab-view="qa">
          {(painted || tab === 'qa') && (
            <Suspense>
              <chatView.View />
            </Suspense>
          )}
        </div>
      </div>

      {smartNoteShown && (
        <Suspense>
          <smartNotePopup.View
            isOpen={smartNote.isOpen}
            context={smartNote.context}
            position={smartNote.position}
            // Context and position stay until the next opening.
            onClose={() => setSmartNote((previous) => ({ ...previous, isOpen: false }))}
            onAcceptNote={(html) => {
              if (smartNote.context) notes.insertNoteHtml(smartNote.context, html)
            }}
            onAcceptRich={(html) => {
              if (smartNote.context) notes.insertRichNote(smartNote.context, html)
            }}
          />
        </Suspense>
      )}
      {exportShown && (
        <Suspense>
          <exportDialog.View
            isOpen={isExportOpen}
            onClose={() => setExportOpen(false)}
            topicId={notes.topic?.id ?? null}
            // Read when the dialog opens: no one edits the notes while it is shown.
            editorHtml={isExportOpen ? (notes.editor?.getHTML() ?? '') : ''}
            editorJson={isExportOpen ? notes.editor?.getJSON() : undefined}
          />
        </Suspense>
      )}
    </aside>
  )
}
