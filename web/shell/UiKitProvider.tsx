import { Provider as MotionProvider } from '@rc-component/motion'
import { App as UiKitApp, ConfigProvider, type ThemeConfig } from 'antd'
import zhCN from 'antd/locale/zh_CN'
import type { ReactNode } from 'react'
import { type PerformanceTier, useAppStore } from '../store/appStore'

const token = {
  colorPrimary: '#6366f1',
  fontFamily:
    "ui-sans-serif, system-ui, sans-serif, 'Apple Color Emoji', 'Segoe UI Emoji', 'Segoe UI Symbol', 'Noto Color Emoji'",
}

// The kit's `motion: false` token would also add a motion context around the whole tree the first
// time it differs, which remounts every view beneath (the player, the notes editor); so the tier
// sets the context itself, around a tree that never changes shape, and zeroes the durations the
// token would have zeroed.
const themes: Record<PerformanceTier, ThemeConfig> = {
  high: { token },
  'power-save': {
    token: {
      ...token,
      motionDurationFast: '0s',
      motionDurationMid: '0s',
      motionDurationSlow: '0s',
    },
  },
}
const button = { autoInsertSpace: false }
const noWave = { disabled: true }

/**
 * The UI kit's theme, Chinese locale and the context that toasts and dialogs draw from. In the
 * power-save tier the kit's own motion is off: the stylesheet stops every animation there, and a
 * kit overlay that waited for its entrance or exit to end would never show or never go.
 */
export function UiKitProvider({ children }: { children: ReactNode }) {
  const tier = useAppStore((s) => s.performanceTier)
  const still = tier === 'power-save'
  return (
    // Labels stay as written: no space pushed between two Chinese characters ("删除", "取消").
    <ConfigProvider
      locale={zhCN}
      theme={themes[tier]}
      button={button}
      wave={still ? noWave : undefined}
    >
      <MotionProvider motion={!still}>
        <UiKitApp component={false}>{children}</UiKitApp>
      </MotionProvider>
    </ConfigProvider>
  )
}
