import { useEffect, type RefObject } from 'react'

/** While `open`, a mouse press outside every element of `inside` calls `close`. */
export function useOutsidePress(
  open: boolean,
  inside: readonly RefObject<HTMLElement | null>[],
  close: () => void,
): void {
  useEffect(() => {
    if (!open) return
    const onPress = (event: MouseEvent) => {
      const target = event.target as Node | null
      if (!inside.some((ref) => ref.current?.contains(target))) close()
    }
    document.addEventListener('mousedown', onPress)
    return () => document.removeEventListener('mousedown', onPress)
  }, [open, inside, close])
}
