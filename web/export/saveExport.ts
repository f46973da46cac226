import { isInsideHost } from '../host/bridge'
import { save } from '../host/dialogs'
import { writeTextFile } from '../host/files'
import type { ExportFormat } from './exportDocument'

const formats = {
  markdown: { extension: 'md', filter: 'Markdown Document', type: 'text/markdown' },
  html: { extension: 'html', filter: 'HTML Document', type: 'text/html' },
} as const

/**
 * The suggested file name. The host reads it as a path, so a "/" in the title would cut it
 * ("TCP/IP 第3讲" → "IP 第3讲"): it becomes "_" here, and only here.
 */
export function exportFileName(title: string, format: ExportFormat): string {
  return `${title.replaceAll('/', '_')}-导出.${formats[format].extension}`
}

/**
 * Saves the document: through the host's save dialog and file command, or as a download outside
 * the host. "cancelled" when the user closed the dialog; a failure rejects.
 */
export async function saveExport(
  format: ExportFormat,
  title: string,
  text: string,
): Promise<'saved' | 'cancelled'> {
  const { extension, filter, type } = formats[format]
  const name = exportFileName(title, format)
  if (isInsideHost()) {
    const path = await save({
      filters: [{ name: filter, extensions: [extension] }],
      defaultPath: name,
    })
    if (path === null) return 'cancelled'
    await writeTextFile(path, text)
    return 'saved'
  }
  const url = URL.createObjectURL(new Blob([text], { type: `${type};charset=utf-8` }))
  const link = document.createElement('a')
  link.href = url
  link.download = name
  document.body.append(link)
  link.click()
  link.remove()
  URL.revokeObjectURL(url)
  return 'saved'
}
