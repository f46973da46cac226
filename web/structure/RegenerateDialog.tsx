import { ChevronDown, RotateCcw, X } from 'lucide-react'
import { createPortal } from 'react-dom'
import { defaultMindmapPrompt, defaultOutlinePrompt } from '../course/prompts'

export type RegenerateKind = 'outline' | 'mindmap'

const kinds = {
  outline: {
    title: '重新生成大纲',
    name: '大纲',
    fallback: defaultOutlinePrompt,
    explanation:
      '您可以自定义本主题的【大纲生成】提示词。提示：由于系统已自动分块处理长视频，您的自定义提示词将作用在全局汇总（Reduce）阶段，主要用于控制最终输出的文风、层级深度与特殊格式（如要求使用 Markdown 无序列表）。',
    placeholder: '例如：请以“第一节、第二节”的格式输出，并重点提取关于技术选型的部分...',
  },
  mindmap: {
    title: '重新生成思维导图',
    name: '思维导图',
    fallback: defaultMindmapPrompt,
    explanation: '您可以自定义本主题的【导图生成】提示词。导图生成基于已有的大纲与分块摘要。',
    placeholder: '例如：请将导图层级控制在三层以内，节点文字尽量简短...',
  },
} as const

/** The kind's default instruction. */
export const defaultInstruction = (kind: RegenerateKind) => kinds[kind].fallback

/** What the field opens with: the remembered instruction trimmed, else the default. */
export function initialInstruction(kind: RegenerateKind, remembered: string | undefined): string {
  return remembered?.trim() || kinds[kind].fallback
}

/**
 * The instruction a run is given: the field trimmed, or "" for a blank field or the default,
 * so that the run remembers "" and uses the default.
 */
export function instructionToRun(kind: RegenerateKind, field: string): string {
  const text = field.trim()
  return text && text !== kinds[kind].fallback ? text : ''
}

export interface RegenerateDialogProps {
  kind: RegenerateKind
  instruction: string
  onInstructionChange: (text: string) => void
  advancedOpen: boolean
  onAdvancedOpenChange: (open: boolean) => void
  onClose: () => void
  onConfirm: () => void
}

/** Asks before a regeneration, with the instruction to the model folded away. */
export function RegenerateDialog({
  kind,
  instruction,
  onInstructionChange,
  advancedOpen,
  onAdvancedOpenChange,
  onClose,
  onConfirm,
}: RegenerateDialogProps) {
  const texts = kinds[kind]
  return createPortal(
    <div className="fixed inset-0 z-[100] flex items-center justify-center bg-slate-900/40 backdrop-blur-sm">
      <div
        role="dialog"
        aria-modal="true"
        aria-labelledby="regenerate-heading"
        data-regenerate-dialog={kind}
        className="anim-zoom-in relative w-[520px] max-w-[92vw] rounded-2xl bg-white p-6 shadow-2xl"
      >
        <button
          type="button"
          aria-label="关闭"
          onClick={onClose}
          className="trans-color absolute top-4 right-4 rounded-lg p-1 text-slate-400 hover:bg-slate-100 hover:text-slate-700"
        >
          <X className="size-4" />
        </button>
        <h3 id="regenerate-heading" className="text-lg font-bold text-slate-800">
          {texts.title}
        </h3>
        <p className="mt-3 text-sm text-slate-600">
          确定要重新生成{texts.name}吗？这将覆盖当前已生成的内容。
        </p>
        <div className="mt-4 rounded-xl border border-slate-200">
          <button
            type="button"
            aria-expanded={advancedOpen}
            onClick={() => onAdvancedOpenChange(!advancedOpen)}
            className="trans-color flex w-full items-center justify-between rounded-xl px-3 py-2 text-sm font-medium text-slate-700 hover:bg-slate-50"
          >
            高级生成配置 (提示词)
            <ChevronDown
              className={`trans-transform size-4 text-slate-400 ${advancedOpen ? 'rotate-180' : ''}`}
            />
          </button>
          {advancedOpen && (
            <div className="flex flex-col gap-2 border-t border-slate-100 p-3">
              <p className="text-xs leading-relaxed text-slate-500">{texts.explanation}</p>
              <textarea
                value={instruction}
                placeholder={texts.placeholder}
                onChange={(event) => onInstructionChange(event.target.value)}
                rows={5}
                className="w-full resize-y rounded-lg border border-slate-200 p-2 text-sm text-slate-700 outline-none focus:border-brand-400"
              />
              <button
                type="button"
                onClick={() => onInstructionChange(texts.fallback)}
                className="trans-color flex items-center gap-1 self-start rounded-lg px-2 py-1 text-xs text-slate-500 hover:bg-slate-100 hover:text-slate-700"
              >
                <RotateCcw className="size-3" />
                恢复默认提示词
              </button>
            </div>
          )}
        </div>
        <div className="mt-6 flex justify-end gap-3">
          <button
            type="button"
            onClick={onClose}
            className="trans-color rounded-lg px-4 py-2 text-sm font-medium text-slate-600 hover:bg-slate-100"
          >
            取消
          </button>
          <button
            type="button"
            onClick={onConfirm}
            className="trans-color rounded-lg bg-brand-600 px-4 py-2 text-sm font-medium text-white shadow-sm hover:bg-brand-700"
          >
            确认重生成
          </button>
        </div>
      </div>
    </div>,
    document.body,
  )
}
