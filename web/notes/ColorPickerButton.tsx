import { Collapse, Popover } from 'antd'
import { ChevronDown, Eraser } from 'lucide-react'
import { type MouseEvent, type ReactNode, useEffect, useRef, useState } from 'react'
import { HexColorPicker } from 'react-colorful'
import { hexToRgb, highlightColorPalette, isHexDraft, rgbaToHex, textColorPalette } from './colors'

/** A custom colour applies once the colour field or the opacity slider rests this long. */
export const customColorDelayMs = 100

const noColorStroke =
  'linear-gradient(to top right, transparent 40%, #ef4444 45%, #ef4444 55%, transparent 60%)'

export interface ColorPickerButtonProps {
  icon: ReactNode
  title: string
  /** A colour text, or "" for no colour. */
  onColorChange: (color: string) => void
  defaultColor?: string
  showStandardColors?: boolean
  showHighlightColors?: boolean
  showClearButton?: boolean
  clearButtonText?: string
}

// The editor keeps its selection while the picker is used.
const keepSelection = (event: MouseEvent) => event.preventDefault()

function Swatches({
  caption,
  colors,
  current,
  round,
  onPick,
}: {
  caption: string
  colors: readonly string[]
  current: string
  round: boolean
  onPick: (color: string) => void
}) {
  return (
    <div className="mb-2">
      <div className="mb-1.5 text-xs text-slate-500">{caption}</div>
      <div className="grid grid-cols-10 gap-1">
        {colors.map((color) => (
          <button
            key={color}
            type="button"
            title={color}
            aria-label={color}
            onMouseDown={keepSelection}
            onClick={() => onPick(color)}
            className={`size-4 border border-black/10 transition-transform hover:scale-110 ${
              round ? 'rounded-full' : 'rounded-sm'
            } ${color === current ? 'ring-2 ring-brand-500 ring-offset-1' : ''}`}
            style={{ backgroundColor: color }}
          />
        ))}
      </div>
    </div>
  )
}

/** Split button: one click applies the last colour, the chevron opens the palettes. */
export function ColorPickerButton({
  icon,
  title,
  onColorChange,
  defaultColor = '#000000',
  showStandardColors = true,
  showHighlightColors = true,
  showClearButton = false,
  clearButtonText = '清除颜色',
}: ColorPickerButtonProps) {
  const [open, setOpen] = useState(false)
  const [currentColor, setCurrentColor] = useState(defaultColor)
  const [customColor, setCustomColor] = useState('#000000')
  const [opacity, setOpacity] = useState(1)
  // The timer's callback must see the latest of both, whichever changed last.
  const latest = useRef({ customColor, opacity })
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined)
  const onColorChangeRef = useRef(onColorChange)
  useEffect(() => {
    onColorChangeRef.current = onColorChange
  }, [onColorChange])
  useEffect(() => () => clearTimeout(timer.current), [])

  const applyLater = () => {
    clearTimeout(timer.current)
    timer.current = setTimeout(() => {
      const rgb = hexToRgb(latest.current.customColor)
      if (!rgb) return
      const color = rgbaToHex(rgb.r, rgb.g, rgb.b, latest.current.opacity)
      onColorChangeRef.current(color)
      setCurrentColor(color)
    }, customColorDelayMs)
  }

  const changeCustom = (color: string) => {
    latest.current.customColor = color
    setCustomColor(color)
    applyLater()
  }

  const changeOpacity = (value: number) => {
    latest.current.opacity = value
    setOpacity(value)
    applyLater()
  }

  const onHexInput = (text: string) => {
    if (!isHexDraft(text)) return
    if (text.length === 7) {
      changeCustom(text)
      return
    }
    latest.current.customColor = text
    setCustomColor(text)
  }

  const pick = (color: string) => {
    onColorChange(color)
    setCurrentColor(color)
    setOpen(false)
  }

  const content = (
    <div className="w-56" data-color-picker={title}>
      {showClearButton && (
        <button
          type="button"
          onMouseDown={keepSelection}
          onClick={() => pick('')}
          className="mb-2 flex w-full items-center justify-center gap-1.5 rounded-md border border-slate-200 py-1 text-xs text-slate-600 hover:bg-slate-50"
        >
          <Eraser className="size-3.5" />
          {clearButtonText}
        </button>
      )}
      {showStandardColors && (
        <Swatches
          caption="标准颜色"
          colors={textColorPalette}
          current={currentColor}
          round
          onPick={pick}
        />
      )}
      {showHighlightColors && (
        <Swatches
          caption="高亮底色"
          colors={highlightColorPalette}
          current={currentColor}
          round={false}
          onPick={pick}
        />
      )}
      <Collapse
        size="small"
        ghost
        items={[
          {
            key: 'custom',
            label: '自定义颜色',
            children: (
              <div className="flex flex-col gap-2">
                <HexColorPicker
                  color={customColor}
                  onChange={changeCustom}
                  style={{ width: '100%', height: 120 }}
                />
                <div className="flex items-center gap-2">
                  <span
                    className="size-5 shrink-0 rounded border border-black/10"
                    style={{ backgroundColor: customColor }}
                  />
                  <input
                    aria-label="十六进制颜色"
                    value={customColor.toUpperCase()}
                    onChange={(event) => onHexInput(event.target.value)}
                    className="min-w-0 flex-1 rounded border border-slate-200 px-1.5 py-0.5 font-mono text-xs"
                  />
                </div>
                {showHighlightColors && (
                  <div className="flex items-center gap-2 text-xs text-slate-500">
                    <span>不透明度</span>
                    <span className="w-9 text-right">{`${Math.round(opacity * 100)}%`}</span>
                    <input
                      type="range"
                      aria-label="不透明度"
                      min={0}
                      max={1}
                      step={0.1}
                      value={opacity}
                      onChange={(event) => changeOpacity(Number(event.target.value))}
                      className="min-w-0 flex-1 accent-brand-500"
                    />
                  </div>
                )}
              </div>
            ),
          },
        ]}
      />
    </div>
  )

  return (
    <Popover
      open={open}
      // Only the chevron opens; a click outside (or on the control) closes.
      onOpenChange={(next) => {
        if (!next) setOpen(false)
      }}
      trigger="click"
      placement="bottom"
      arrow={false}
      content={content}
      styles={{ container: { padding: 8 } }}
    >
      <div className="flex h-8 items-stretch rounded-md hover:bg-slate-100">
        <button
          type="button"
          title={title}
          aria-label={title}
          onMouseDown={keepSelection}
          onClick={() => {
            onColorChange(currentColor)
            setOpen(false)
          }}
          className="flex flex-col items-center justify-center gap-0.5 rounded-l-md px-1.5 text-slate-600"
        >
          {icon}
          <span
            data-current-color={currentColor}
            className="h-1 w-4 rounded-sm"
            style={currentColor ? { backgroundColor: currentColor } : { background: noColorStroke }}
          />
        </button>
        <button
          type="button"
          title="更多颜色"
          aria-label="更多颜色"
          onMouseDown={keepSelection}
          onClick={() => setOpen((wasOpen) => !wasOpen)}
          className="flex items-center rounded-r-md px-0.5 text-slate-400 hover:text-slate-600"
        >
          <ChevronDown className="size-3" />
        </button>
      </div>
    </Popover>
  )
}
