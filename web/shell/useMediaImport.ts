import { App as UiKit } from 'antd'
import { useMemo } from 'react'
import { importMediaFile } from './mediaImport'

/** The import road for views: `importFile` refuses non-media files with an error toast. */
export function useMediaImport(): { importFile: (file: File) => Promise<void> } {
  const { message } = UiKit.useApp()
  return useMemo(
    () => ({
      importFile: (file: File) =>
        importMediaFile(file, { onRefused: (text) => void message.error(text) }),
    }),
    [message],
  )
}
