import {
  ChevronLeft,
  ChevronRight,
  HardDrive,
  Keyboard,
  Plus,
  Settings,
  SquarePlay,
  type LucideIcon,
} from 'lucide-react'
import { Suspense, useCallback, useRef, useState, type ChangeEvent } from 'react'
import { createPortal } from 'react-dom'
import { lazyView, useOpenedOnce, usePreloadAfterFirstPaint } from '../common/lazyView'
import { useAppStore } from '../store/appStore'
import { CollapsedTooltip } from './CollapsedTooltip'
import { DeleteTopicConfirm } from './DeleteTopicConfirm'
import { deleteTopicWithMedia } from '../library/deleteTopic'
import { TopicList } from './TopicList'
import { UnreadableTopicsNotice } from './UnreadableTopicsNotice'
import type { PendingDeletion } from './TopicListItem'
import { useMediaImport } from '../library/useMediaImport'

// Opened from the footer or by a shortcut: their code loads after the first paint.
const settingsDialog = lazyView(
  async () => (await import('../settings/ModelSettingsDialog')).ModelSettingsDialog,
)
const storageDialog = lazyView(
  async () => (await import('../library/StorageManagerDialog')).StorageManagerDialog,
)
const searchDialog = lazyView(
  async () => (await import('../search/GlobalSearchDialog')).GlobalSearchDialog,
)
const preloads = [searchDialog.preload, settingsDialog.preload, storageDialog.preload]

function FooterButton({
  icon: Icon,
  label,
  collapsed,
  onClick,
}: {
  icon: LucideIcon
  label: string
  collapsed: boolean
  onClick?: () => void
}) {
  return (
    <CollapsedTooltip title={label} collapsed={collapsed}>
      <button
        type="button"
        onClick={onClick}
        className={`trans-color flex w-full items-center rounded-xl px-3 py-2 text-sm text-slate-500 hover:bg-white/60 hover:text-slate-800 ${collapsed ? 'justify-center' : ''}`}
      >
        <Icon className="size-[18px] shrink-0" />
        <span className="hide-on-collapse ml-3 whitespace-nowrap">{label}</span>
      </button>
    </CollapsedTooltip>
  )
}

/** The left column: product mark, import, the topic list and the footer buttons. */
export function Sidebar() {
  const isSidebarOpen = useAppStore((s) => s.isSidebarOpen)
  const toggleSidebar = useAppStore((s) => s.toggleSidebar)
  const setShortcutPanelOpen = useAppStore((s) => s.setShortcutPanelOpen)
  const isGlobalSearchOpen = useAppStore((s) => s.isGlobalSearchOpen)
  const setGlobalSearchOpen = useAppStore((s) => s.setGlobalSearchOpen)
  const { importFile } = useMediaImport()
  const fileInput = useRef<HTMLInputElement>(null)
  const [pendingDeletion, setPendingDeletion] = useState<PendingDeletion | null>(null)
  const [isSettingsOpen, setSettingsOpen] = useState(false)
  const [isStorageOpen, setStorageOpen] = useState(false)
  const collapsed = !isSidebarOpen
  usePreloadAfterFirstPaint(preloads)
  const settingsShown = useOpenedOnce(isSettingsOpen)
  const storageShown = useOpenedOnce(isStorageOpen)
  const searchShown = useOpenedOnce(isGlobalSearchOpen)

  const onFileChosen = async (event: ChangeEvent<HTMLInputElement>) => {
    const input = event.currentTarget
    const file = input.files?.[0]
    if (!file) return
    // Cleared only once the import ends, so that choosing the same file meanwhile starts nothing.
    await importFile(file)
    input.value = ''
  }

  const onDelete = useCallback((pending: PendingDeletion) => setPendingDeletion(pending), [])

  const confirmDeletion = async () => {
    if (!pendingDeletion) return
    const { id, videoFileId } = pendingDeletion
    try {
      await deleteTopicWithMedia(id, videoFileId)
      setPendingDeletion(null)
    } catch (error) {
      console.error('Failed to delete topic:', error)
    }
  }

  return (
    <aside
      data-sidebar=""
      className={`glass-panel sidebar-transition relative z-20 flex h-full shrink-0 flex-col border-r border-r-white/60 shadow-[4px_0_24px_rgba(15,23,42,0.04)] ${
        collapsed ? 'sidebar-collapsed px-3 py-4' : 'w-64 p-4'
      }`}
    >
      <button
        type="button"
        aria-label={collapsed ? '展开侧边栏' : '收起侧边栏'}
        onClick={toggleSidebar}
        className="trans-base absolute top-6 -right-3 z-30 flex size-6 items-center justify-center rounded-full border border-slate-200 bg-white text-slate-500 shadow-sm hover:text-brand-600"
      >
        {collapsed ? <ChevronRight className="size-4" /> : <ChevronLeft className="size-4" />}
      </button>

      <div className="logo-container flex h-16 shrink-0 items-center px-2">
        <div className="flex size-8 shrink-0 items-center justify-center rounded-lg bg-gradient-to-br from-brand-500 to-purple-600 shadow-lg shadow-brand-500/30">
          <SquarePlay className="size-[18px] text-white" />
        </div>
        <span className="hide-on-collapse ml-3 text-lg font-bold whitespace-nowrap text-slate-800">
          AI Orvanta
        </span>
      </div>

      <CollapsedTooltip title="添加新视频" collapsed={collapsed}>
        <button
          type="button"
          onClick={() => fileInput.current?.click()}
          className="trans-base group mt-2 flex w-full shrink-0 items-center justify-center rounded-xl border border-brand-200 bg-white/60 py-2.5 text-sm font-semibold text-brand-600 hover:bg-white hover:shadow-glow"
        >
          <Plus className="trans-transform size-[18px] shrink-0 group-hover:scale-110" />
          <span className="hide-on-collapse ml-2 whitespace-nowrap">添加新视频主题</span>
        </button>
      </CollapsedTooltip>
      <input
        ref={fileInput}
        type="file"
        accept="video/*"
        className="hidden"
        data-import-input=""
        onChange={(event) => void onFileChosen(event)}
      />

      <TopicList onDelete={onDelete} />
      <UnreadableTopicsNotice collapsed={collapsed} />

      <div className="mt-4 flex shrink-0 flex-col gap-1 border-t border-slate-200/60 pt-4">
        <FooterButton
          icon={Keyboard}
          label="快捷键说明"
          collapsed={collapsed}
          onClick={() => setShortcutPanelOpen(true)}
        />
        <FooterButton
          icon={HardDrive}
          label="存储管理"
          collapsed={collapsed}
          onClick={() => setStorageOpen(true)}
        />
        <FooterButton
          icon={Settings}
          label="模型设置"
          collapsed={collapsed}
          onClick={() => setSettingsOpen(true)}
        />
      </div>

      {/* Into the body, like the confirmation: the column's backdrop blur would confine them. */}
      {createPortal(
        <>
          {settingsShown && (
            <Suspense>
              <settingsDialog.View open={isSettingsOpen} onClose={() => setSettingsOpen(false)} />
            </Suspense>
          )}
          {storageShown && (
            <Suspense>
              <storageDialog.View open={isStorageOpen} onClose={() => setStorageOpen(false)} />
            </Suspense>
          )}
          {searchShown && (
            <Suspense>
              <searchDialog.View
                open={isGlobalSearchOpen}
                onClose={() => setGlobalSearchOpen(false)}
              />
            </Suspense>
          )}
        </>,
        document.body,
      )}

      {pendingDeletion && (
        <DeleteTopicConfirm
          title={pendingDeletion.title}
          onCancel={() => setPendingDeletion(null)}
          onConfirm={() => void confirmDeletion()}
        />
      )}
    </aside>
  )
}
