import { App as UiKit } from 'antd'
import { useMemo } from 'react'
import { importFailedMessage, importMediaFile } from './mediaImport'

/**
 * The import road for views: `importFile` refuses non-media files with an error toast, and a
 * failure after the topic exists shows a toast beside the topic's own failure text.
 */
export function useMediaImport(): { importFile: (file: File) => Promise<void> } {
  const { message } = UiKit.useApp()
  return useMemo(
    () => ({
      importFile: (file: File) =>
        importMediaFile(file, {
          onRefused: (text) => void message.error(text),
          onFailed: (reason) => void message.error(importFailedMessage(reason)),
        }),
    }),
    [message],
  )
}
