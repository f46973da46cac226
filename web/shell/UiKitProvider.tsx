import { App as UiKitApp, ConfigProvider } from 'antd'
import zhCN from 'antd/locale/zh_CN'
import type { ReactNode } from 'react'

const theme = {
  token: {
    colorPrimary: '#6366f1',
    fontFamily:
      "ui-sans-serif, system-ui, sans-serif, 'Apple Color Emoji', 'Segoe UI Emoji', 'Segoe UI Symbol', 'Noto Color Emoji'",
  },
}

/** The UI kit's theme, Chinese locale and the context that toasts and dialogs draw from. */
export function UiKitProvider({ children }: { children: ReactNode }) {
  return (
    // Labels stay as written: no space pushed between two Chinese characters ("删除", "取消").
    <ConfigProvider locale={zhCN} theme={theme} button={{ autoInsertSpace: false }}>
      <UiKitApp component={false}>{children}</UiKitApp>
    </ConfigProvider>
  )
}
