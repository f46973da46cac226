import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { makeTopic } from '../testing/testTopic'
import { installMemoryStorage } from '../testing/testStorage'

// The host's dialog and file commands cannot run in jsdom; the real ones run end to end.
const host = vi.hoisted(() => ({
  save: vi.fn<(options: unknown) => Promise<string | null>>(),
  writeTextFile: vi.fn<(path: string, contents: string) => Promise<void>>(),
}))
vi.mock('../host/bridge', () => ({ isInsideHost: () => true }))
vi.mock('../host/dialogs', () => ({ save: host.save }))
vi.mock('../host/files', () => ({ writeTextFile: host.writeTextFile }))

installMemoryStorage()
const { useTopicStore } = await import('../store/topicStore')
const { UiKitProvider } = await import('../shell/UiKitProvider')
const { ExportDialog } = await import('./ExportDialog')
const { buildMarkdownDocument } = await import('./exportDocument')

const topic = makeTopic({ id: 't1', title: 'TCP/IP 第3讲', outline: '[00:01] 开场' })
const onClose = vi.fn()

function show(isOpen = true) {
  return (
    <UiKitProvider>
      <ExportDialog
        isOpen={isOpen}
        onClose={onClose}
        topicId="t1"
        editorHtml="<p>笔记</p>"
        editorJson={null}
      />
    </UiKitProvider>
  )
}

const confirm = () => fireEvent.click(screen.getByText('确认导出'))
const box = (value: string) =>
  document.querySelector(`[data-export-content="${value}"]`) as HTMLInputElement

beforeEach(() => {
  useTopicStore.setState({ topics: [topic], activeTopicId: 't1' })
  host.save.mockReset()
  host.writeTextFile.mockReset()
  onClose.mockReset()
})
afterEach(cleanup)

describe('ExportDialog', () => {
  it('saves the chosen document under the suggested name and closes', async () => {
    host.save.mockResolvedValue('/home/u/out.md')
    host.writeTextFile.mockResolvedValue()
    render(show())
    confirm()
    expect(await screen.findByText('导出成功')).toBeTruthy()
    expect(host.save).toHaveBeenCalledWith({
      filters: [{ name: 'Markdown Document', extensions: ['md'] }],
      defaultPath: 'TCP_IP 第3讲-导出.md',
    })
    expect(host.writeTextFile).toHaveBeenCalledWith(
      '/home/u/out.md',
      buildMarkdownDocument({
        title: 'TCP/IP 第3讲',
        outline: topic.outline,
        mindmap: topic.mindmap,
        editorHtml: '<p>笔记</p>',
        editorJson: null,
        selected: new Set(['outline', 'note']),
      }),
    )
    expect(onClose).toHaveBeenCalledTimes(1)
  })

  it.each([
    ['a cancelled dialog: no toast', null, undefined, null],
    ['a failed write', '/proc/out.html', 'forbidden path: /proc/out.html', '导出失败，请重试'],
  ])('stays open after %s', async (_, path, failure, toast) => {
    host.save.mockResolvedValue(path)
    host.writeTextFile.mockImplementation(() => Promise.reject(failure))
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    render(show())
    fireEvent.click(screen.getByText('HTML 网页'))
    confirm()
    await waitFor(() =>
      expect(screen.getByText('确认导出').closest('button')!.disabled).toBe(false),
    )
    expect(host.save.mock.calls[0]?.[0]).toMatchObject({
      filters: [{ name: 'HTML Document', extensions: ['html'] }],
    })
    if (toast) expect(await screen.findByText(toast)).toBeTruthy()
    expect(screen.queryByText('导出成功')).toBeNull()
    expect(error).toHaveBeenCalledTimes(toast ? 1 : 0)
    expect(onClose).not.toHaveBeenCalled()
    error.mockRestore()
  })

  it('warns and opens no dialog with nothing chosen; the choice outlasts a closing', async () => {
    const { rerender } = render(show())
    fireEvent.click(box('outline'))
    fireEvent.click(box('note'))
    confirm()
    expect(await screen.findByText('请至少选择一项要导出的内容')).toBeTruthy()
    expect(host.save).not.toHaveBeenCalled()

    fireEvent.click(box('mindmap'))
    fireEvent.click(screen.getByText('HTML 网页'))
    rerender(show(false))
    expect(document.querySelector('[data-export-dialog]')).toBeNull()
    rerender(show(true))
    expect(['outline', 'note', 'mindmap'].map((value) => box(value).checked)).toEqual([
      false,
      false,
      true,
    ])
    expect(screen.getByText('可直接使用浏览器打开，排版样式保留最完整。')).toBeTruthy()
  })
})
