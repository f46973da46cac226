import type { JSONContent } from '@tiptap/core'
import { App as UiKit } from 'antd'
import { Download, Loader2, X } from 'lucide-react'
import { useState } from 'react'
import { createPortal } from 'react-dom'
import { useTopicStore } from '../store/topicStore'
import {
  buildHtmlBody,
  buildMarkdownDocument,
  type ExportContent,
  type ExportFormat,
} from './exportDocument'
import { buildExportPage } from './exportPage'
import { saveExport } from './saveExport'

export interface ExportDialogProps {
  isOpen: boolean
  onClose: () => void
  topicId: string | null
  editorHtml: string
  editorJson: JSONContent | null | undefined
}

const contents: { value: ExportContent; label: string }[] = [
  { value: 'outline', label: '大纲' },
  { value: 'note', label: '笔记 (包含截图和时间戳)' },
  { value: 'mindmap', label: '导图 (Mermaid 代码)' },
]

const formatChoices: { value: ExportFormat; label: string; hint: string }[] = [
  {
    value: 'markdown',
    label: 'Markdown',
    hint: '推荐使用 Obsidian、Typora 等支持 Markdown 的笔记软件打开，截图将以 Base64 内联格式保留。',
  },
  { value: 'html', label: 'HTML 网页', hint: '可直接使用浏览器打开，排版样式保留最完整。' },
]

/**
 * Writes the topic's outline, notes and mind map into one Markdown or HTML file. Stays mounted
 * while hidden, so the format and the choice last for the page's life.
 */
export function ExportDialog({
  isOpen,
  onClose,
  topicId,
  editorHtml,
  editorJson,
}: ExportDialogProps) {
  const { message } = UiKit.useApp()
  const [format, setFormat] = useState<ExportFormat>('markdown')
  const [selected, setSelected] = useState<ReadonlySet<ExportContent>>(
    () => new Set<ExportContent>(['note', 'outline']),
  )
  const [exporting, setExporting] = useState(false)

  const toggle = (value: ExportContent) =>
    setSelected((current) => {
      const next = new Set(current)
      if (!next.delete(value)) next.add(value)
      return next
    })

  const exportNow = async () => {
    const topic = useTopicStore.getState().topics.find((entry) => entry.id === topicId)
    if (!topic) return
    if (selected.size === 0) {
      void message.warning('请至少选择一项要导出的内容')
      return
    }
    setExporting(true)
    try {
      const title = topic.title || '无标题主题'
      const input = {
        title,
        outline: topic.outline,
        mindmap: topic.mindmap,
        editorHtml,
        editorJson,
        selected,
      }
      const text =
        format === 'markdown'
          ? buildMarkdownDocument(input)
          : buildExportPage(title, buildHtmlBody(input))
      if ((await saveExport(format, title, text)) === 'saved') {
        void message.success('导出成功')
        onClose()
      }
    } catch (failure) {
      console.error('导出失败:', failure)
      void message.error('导出失败，请重试')
    } finally {
      setExporting(false)
    }
  }

  if (!isOpen) return null
  const hint = formatChoices.find((choice) => choice.value === format)?.hint
  return createPortal(
    <div
      className="fixed inset-0 z-[100] flex items-center justify-center bg-slate-900/40 backdrop-blur-sm"
      onClick={(event) => {
        if (event.target === event.currentTarget) onClose()
      }}
    >
      <div
        role="dialog"
        aria-modal="true"
        aria-labelledby="export-heading"
        data-export-dialog=""
        className="anim-zoom-in relative w-[440px] max-w-[92vw] rounded-2xl bg-white p-6 shadow-2xl"
      >
        <button
          type="button"
          aria-label="关闭"
          onClick={onClose}
          className="trans-color absolute top-4 right-4 rounded-lg p-1 text-slate-400 hover:bg-slate-100 hover:text-slate-700"
        >
          <X className="size-4" />
        </button>
        <h3
          id="export-heading"
          className="flex items-center justify-center gap-2 text-lg font-bold text-slate-800"
        >
          <Download className="size-5 text-brand-500" />
          导出主题内容
        </h3>
        <section className="mt-5">
          <h4 className="mb-2 text-xs font-semibold text-slate-500">导出内容</h4>
          <div className="flex flex-col gap-2">
            {contents.map(({ value, label }) => (
              <label
                key={value}
                className="flex cursor-pointer items-center gap-2 rounded-lg px-2 py-1 text-sm text-slate-700 hover:bg-slate-50"
              >
                <input
                  type="checkbox"
                  data-export-content={value}
                  checked={selected.has(value)}
                  onChange={() => toggle(value)}
                  className="size-4 accent-brand-600"
                />
                {label}
              </label>
            ))}
          </div>
        </section>
        <section className="mt-5">
          <h4 className="mb-2 text-xs font-semibold text-slate-500">导出格式</h4>
          <div className="grid grid-cols-2 gap-3">
            {formatChoices.map(({ value, label }) => (
              <button
                key={value}
                type="button"
                aria-pressed={format === value}
                data-export-format={value}
                onClick={() => setFormat(value)}
                className={`trans-color rounded-xl border px-3 py-2 text-sm font-medium ${
                  format === value
                    ? 'border-brand-500 bg-brand-50 text-brand-700'
                    : 'border-slate-200 text-slate-600 hover:border-slate-300'
                }`}
              >
                {label}
              </button>
            ))}
          </div>
          <p className="mt-2 text-xs leading-relaxed text-slate-400">{hint}</p>
        </section>
        <div className="mt-6 flex justify-end gap-3">
          <button
            type="button"
            disabled={exporting}
            onClick={onClose}
            className="trans-color rounded-lg px-4 py-2 text-sm font-medium text-slate-600 hover:bg-slate-100 disabled:cursor-not-allowed disabled:opacity-50"
          >
            取消
          </button>
          <button
            type="button"
            disabled={exporting}
            aria-busy={exporting}
            onClick={() => void exportNow()}
            className="trans-color flex items-center gap-1.5 rounded-lg bg-brand-600 px-4 py-2 text-sm font-medium text-white shadow-sm hover:bg-brand-700 disabled:opacity-70"
          >
            {exporting && <Loader2 className="size-4 animate-spin" />}
            确认导出
          </button>
        </div>
      </div>
    </div>,
    document.body,
  )
}
