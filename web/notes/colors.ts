// Colour texts of the toolbar's two pickers.

export const textColorPalette = [
  '#000000',
  '#475569',
  '#ef4444',
  '#f97316',
  '#f59e0b',
  '#84cc16',
  '#22c55e',
  '#06b6d4',
  '#3b82f6',
  '#8b5cf6',
] as const

export const highlightColorPalette = [
  '#fef08a',
  '#fde047',
  '#fef9c3',
  '#bbf7d0',
  '#86efac',
  '#bfdbfe',
  '#93c5fd',
  '#fbcfe8',
  '#f9a8d4',
  '#e2e8f0',
] as const

/** The three channels of "#rrggbb" (the "#" optional, either case), or null. */
export function hexToRgb(hex: string): { r: number; g: number; b: number } | null {
  const match = /^#?([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(hex)
  if (!match) return null
  const [, r, g, b] = match as unknown as [string, string, string, string]
  return { r: parseInt(r, 16), g: parseInt(g, 16), b: parseInt(b, 16) }
}

const hexByte = (value: number) => Math.round(value).toString(16).padStart(2, '0')

/** "#rrggbb", or "#rrggbbaa" when `alpha` (0 to 1) is below full. */
export function rgbaToHex(r: number, g: number, b: number, alpha: number): string {
  const a = Math.round(alpha * 255)
  return `#${hexByte(r)}${hexByte(g)}${hexByte(b)}${a === 255 ? '' : hexByte(a)}`
}

/** What the hex field accepts while typing: "#" and up to six hex digits. */
export const isHexDraft = (text: string) => /^#[0-9a-f]{0,6}$/i.test(text)
