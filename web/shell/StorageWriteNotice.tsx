import { AlertCircle } from 'lucide-react'
import { useStorageHealth } from '../store/storageHealth'

export const storageWriteFailedTitle = '本地存储写入失败'
export const storageWriteHeldText =
  '你的更改暂存在内存中，存储恢复后会自动写入；在此之前请不要关闭窗口。'

/**
 * A bar in the window's flow below the workspace while changes are not on disk, so it covers no
 * work for as long as the failure lasts; goes once everything held is written. One line; the
 * storage's own words open from it (by keyboard too).
 */
export function StorageWriteNotice() {
  const failure = useStorageHealth((s) => s.writeFailure)
  if (failure === null) return null
  return (
    <div
      role="alert"
      data-storage-write-notice=""
      className="flex shrink-0 items-start gap-2 border-t border-red-200 bg-red-50 px-4 py-1.5 text-xs text-red-700"
    >
      <AlertCircle aria-hidden className="mt-px size-4 shrink-0" />
      <details className="min-w-0 flex-1">
        <summary className="cursor-pointer rounded outline-none focus-visible:ring-2 focus-visible:ring-red-300">
          <span className="font-semibold">{storageWriteFailedTitle}</span>
          <span className="ml-2">{storageWriteHeldText}</span>
          <span className="ml-2 underline opacity-70">详情</span>
        </summary>
        <p data-storage-write-failure="" className="mt-1 break-all opacity-70">
          {failure}
        </p>
      </details>
    </div>
  )
}
