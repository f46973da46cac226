import { Alert } from 'antd'
import { useStorageHealth } from '../store/storageHealth'

export const storageWriteFailedTitle = '本地存储写入失败'
export const storageWriteHeldText =
  '你的更改暂存在内存中，存储恢复后会自动写入；在此之前请不要关闭窗口。'

/** At the foot of the window, clear of the toasts above, while changes are not on disk; goes once everything held is written. */
export function StorageWriteNotice() {
  const failure = useStorageHealth((s) => s.writeFailure)
  if (failure === null) return null
  return (
    <div
      data-storage-write-notice=""
      className="pointer-events-none fixed inset-x-0 bottom-4 z-[90] flex justify-center px-4"
    >
      <Alert
        type="error"
        showIcon
        role="alert"
        className="pointer-events-auto max-w-2xl shadow-lg"
        title={storageWriteFailedTitle}
        description={
          <>
            {storageWriteHeldText}
            <span className="mt-1 block text-xs break-all opacity-70">{failure}</span>
          </>
        }
      />
    </div>
  )
}
