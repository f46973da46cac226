import { App as UiKit, Tooltip } from 'antd'
import { AlertTriangle, Database, Film, HardDrive, Loader2, Music, Trash2, X } from 'lucide-react'
import { useCallback, useEffect, useRef, useState } from 'react'
import { useTopicStore } from '../store/topicStore'
import { deleteTopicWithMedia } from './deleteTopic'
import { formatBytes } from './formatBytes'
import { cleanTopicMedia, scanStorage, type StorageRow, type StorageScan } from './storageUsage'

export interface StorageManagerDialogProps {
  open: boolean
  onClose: () => void
}

function RowCard({
  row,
  onClean,
  onDelete,
}: {
  row: StorageRow
  onClean: () => void
  onDelete: () => void
}) {
  return (
    <div
      data-storage-row={row.id}
      className="flex items-center gap-4 rounded-xl border border-slate-200 bg-white p-4 shadow-sm"
    >
      <div className="min-w-0 flex-1">
        <div title={row.title} className="truncate text-sm font-semibold text-slate-800">
          {row.title}
        </div>
        <div className="mt-1.5 flex items-center gap-4 text-xs text-slate-500">
          <Tooltip title="视频占用">
            <span className="flex items-center gap-1" data-size="video">
              <Film className="size-3.5" />
              {formatBytes(row.videoSize)}
            </span>
          </Tooltip>
          <Tooltip title="音频占用">
            <span className="flex items-center gap-1" data-size="audio">
              <Music className="size-3.5" />
              {formatBytes(row.audioSize)}
            </span>
          </Tooltip>
          <span className="font-medium text-slate-600" data-size="total">
            共计 {formatBytes(row.totalSize)}
          </span>
        </div>
      </div>
      <button
        type="button"
        disabled={row.totalSize === 0}
        onClick={onClean}
        className="trans-color shrink-0 rounded-lg border border-amber-200 bg-amber-50 px-3 py-1.5 text-xs font-semibold text-amber-700 hover:bg-amber-100 disabled:cursor-not-allowed disabled:opacity-40"
      >
        保留笔记并清理视频
      </button>
      <Tooltip title="彻底删除主题">
        <button
          type="button"
          aria-label="彻底删除主题"
          onClick={onDelete}
          className="trans-color shrink-0 rounded-lg p-2 text-red-500 hover:bg-red-50 hover:text-red-600"
        >
          <Trash2 className="size-4" />
        </button>
      </Tooltip>
    </div>
  )
}

/** How much of the local media database each topic takes, with clean and delete per topic. */
export function StorageManagerDialog({ open, onClose }: StorageManagerDialogProps) {
  const { message, modal } = UiKit.useApp()
  const topicCount = useTopicStore((s) => s.topics.length)
  // Null until the first scan of this opening ends: "计算中..." from the first frame.
  const [scan, setScan] = useState<StorageScan | null>(null)
  const [scanning, setScanning] = useState(false)
  // Each opening gets a new number; a scan that ends after its opening closed is dropped.
  const opening = useRef(0)

  const rescan = useCallback(async () => {
    const ownOpening = opening.current
    setScanning(true)
    const result = await scanStorage(useTopicStore.getState().topics)
    if (ownOpening !== opening.current) return
    // Overlapping scans: whichever ends last is what stays shown.
    setScan(result)
    setScanning(false)
  }, [])

  useEffect(() => {
    if (!open) return
    void rescan()
  }, [open, topicCount, rescan])

  useEffect(() => {
    if (open) return
    opening.current += 1
    setScan(null)
    setScanning(false)
  }, [open])

  if (!open) return null
  const busy = scanning || scan === null

  const confirmClean = (row: StorageRow) =>
    modal.confirm({
      title: '确认清理视频？',
      content: (
        <>
          确定要清理 "{row.title}" 的视频吗？
          <br />
          视频将无法播放，但大纲和笔记会保留。
        </>
      ),
      okText: '确认清理',
      cancelText: '取消',
      centered: true,
      okButtonProps: { danger: true },
      onOk: async () => {
        try {
          await cleanTopicMedia(row)
        } catch (error) {
          console.error('Failed to clean the media of a topic:', error)
          void message.error('清理媒体缓存失败')
          return
        }
        void message.success(`已清理 "${row.title}" 的媒体缓存`)
        void rescan()
      },
    })

  const confirmDelete = (row: StorageRow) =>
    modal.confirm({
      title: '彻底删除主题',
      content: (
        <>
          确定要彻底删除主题 "{row.title}" 吗？
          <br />
          所有相关的转写、大纲、笔记和媒体缓存都将被永久删除！
        </>
      ),
      okText: '删除',
      cancelText: '取消',
      centered: true,
      okButtonProps: { danger: true },
      onOk: async () => {
        try {
          await deleteTopicWithMedia(row.id, row.videoFileId)
        } catch (error) {
          console.error('Failed to delete a topic:', error)
          void message.error('删除主题失败')
          return
        }
        void message.success(`已删除主题 "${row.title}"`)
        void rescan()
      },
    })

  const rows = scan?.rows ?? []
  return (
    <div className="trans-opacity fixed inset-0 z-[100] flex items-center justify-center bg-slate-900/40 backdrop-blur-sm">
      <div
        role="dialog"
        aria-modal="true"
        aria-labelledby="storage-manager-heading"
        data-storage-manager=""
        className="anim-zoom-in flex max-h-[85vh] w-full max-w-4xl flex-col overflow-hidden rounded-2xl bg-white shadow-2xl"
      >
        <div className="flex shrink-0 items-center gap-3 border-b border-slate-100 px-6 py-4">
          <div className="flex size-10 items-center justify-center rounded-xl bg-indigo-100 text-indigo-600">
            <Database className="size-5" />
          </div>
          <div className="min-w-0 flex-1">
            <h2 id="storage-manager-heading" className="text-lg font-bold text-slate-800">
              本地存储管理中心
            </h2>
            <p className="text-xs text-slate-500">管理浏览器本地存储中的大体积音视频缓存</p>
          </div>
          <button
            type="button"
            aria-label="关闭"
            onClick={onClose}
            className="trans-color rounded-lg p-1.5 text-slate-400 hover:bg-slate-100 hover:text-slate-700"
          >
            <X className="size-5" />
          </button>
        </div>

        <div className="flex shrink-0 items-center gap-4 bg-slate-50 px-6 py-4">
          <div className="flex size-12 shrink-0 items-center justify-center rounded-full bg-white text-indigo-500 shadow-sm">
            <HardDrive className="size-6" />
          </div>
          <div className="shrink-0">
            <div className="text-xs text-slate-500">媒体缓存总占用</div>
            <div className="text-xl font-bold text-slate-800" data-storage-total="">
              {scan === null || scanning ? '计算中...' : formatBytes(scan.total)}
            </div>
          </div>
          <div className="ml-auto flex max-w-md items-start gap-2 rounded-xl border border-amber-200 bg-amber-50 px-3 py-2 text-xs leading-relaxed text-amber-800">
            <AlertTriangle className="mt-0.5 size-4 shrink-0" />
            <p>
              清理视频将<strong>删除本地的视频和音频文件</strong>
              ，但会保留该主题的转写大纲和笔记。彻底删除主题将移除所有相关数据。
            </p>
          </div>
        </div>

        <div className="min-h-0 flex-1 overflow-y-auto px-6 py-4">
          {busy ? (
            <div className="flex flex-col items-center justify-center gap-3 py-16 text-sm text-slate-500">
              <Loader2 className="size-8 animate-spin text-indigo-500" />
              正在扫描本地存储空间...
            </div>
          ) : rows.length === 0 ? (
            <div className="flex flex-col items-center justify-center gap-3 py-16 text-sm text-slate-400">
              <Database className="size-10 text-slate-200" />
              当前没有占用空间的媒体文件
            </div>
          ) : (
            <div className="flex flex-col gap-3">
              {rows.map((row) => (
                <RowCard
                  key={row.id}
                  row={row}
                  onClean={() => confirmClean(row)}
                  onDelete={() => confirmDelete(row)}
                />
              ))}
            </div>
          )}
        </div>
      </div>
    </div>
  )
}
