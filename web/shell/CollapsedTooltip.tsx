import { Tooltip } from 'antd'
import type { ReactElement } from 'react'

/**
 * The kit's tooltip to the right of `children`, only while the sidebar is collapsed: an open
 * sidebar shows every label itself, and its first paint builds none of the kit's tooltips.
 */
export function CollapsedTooltip({
  title,
  collapsed,
  children,
}: {
  title: string
  collapsed: boolean
  children: ReactElement
}) {
  if (!collapsed) return children
  return (
    <Tooltip title={title} placement="right">
      {children}
    </Tooltip>
  )
}
