import { Editor } from '@tiptap/core'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { installMemoryStorage } from '../testing/testStorage'

installMemoryStorage()
const { useAppStore } = await import('../store/appStore')
const { notesExtensionsWith } = await import('../course/notesSchema')
const { SnapshotCardView, TimestampTagView } = await import('./noteNodeViews')

const frame = 'data:image/jpeg;base64,/9j/'
let editor: Editor
const onSeek = vi.fn()

beforeEach(() => {
  vi.useFakeTimers()
  editor = new Editor({
    element: document.body.appendChild(document.createElement('div')),
    extensions: notesExtensionsWith({
      timestampTag: TimestampTagView.configure({ onSeek }),
      snapshotCard: SnapshotCardView.configure({ onSeek }),
    }),
    content:
      '<p>ab<span data-type="timestampTag" data-seconds="75.9" data-time-label="01:15"></span></p>' +
      `<div data-type="snapshotCard" data-seconds="9" data-time-label="00:09" data-image-src="${frame}"></div>`,
  })
})

afterEach(() => {
  editor.destroy()
  document.body.innerHTML = ''
  onSeek.mockClear()
  vi.useRealTimers()
})

const chip = () =>
  editor.view.dom.querySelector('p button.note-timestamp-chip') as HTMLButtonElement

describe('note views', () => {
  it('show the chip as a bracketed button and the card with its caption and frame', () => {
    expect(chip().textContent).toBe('[01:15]')
    const card = editor.view.dom.querySelector('figure.note-snapshot-card') as HTMLElement
    expect(card.querySelector('figcaption')?.textContent).toBe('[00:09]截图笔记')
    const image = card.querySelector('img') as HTMLImageElement
    expect(image.getAttribute('src')).toBe(frame)
    expect(image.alt).toBe('截图 00:09')
    expect(image.className).toBe('note-snapshot-image cursor-zoom-in')
  })

  it('restart the press animation on every click and seek each time', () => {
    chip().click()
    vi.advanceTimersByTime(300)
    chip().click()
    expect(chip().classList.contains('animate-spring-click')).toBe(true)
    // The second click's own 400 ms count, not the first's.
    vi.advanceTimersByTime(300)
    expect(chip().classList.contains('animate-spring-click')).toBe(true)
    vi.advanceTimersByTime(100)
    expect(chip().classList.contains('animate-spring-click')).toBe(false)
    expect(onSeek.mock.calls).toEqual([[75], [75]])
  })

  it('open the preview from the frame without moving the selection', () => {
    editor.commands.setTextSelection(2)
    const image = editor.view.dom.querySelector('figure img') as HTMLImageElement
    const down = new MouseEvent('mousedown', { bubbles: true, cancelable: true })
    image.dispatchEvent(down)
    image.click()
    expect(down.defaultPrevented).toBe(true)
    expect(useAppStore.getState().previewImageUrl).toBe(frame)
    expect(editor.state.selection.from).toBe(2)
    expect(editor.state.selection.empty).toBe(true)
  })

  it('show a card without frame as its caption alone', () => {
    editor.commands.setContent('<div data-type="snapshotCard" data-image-src=""></div>')
    const card = editor.view.dom.querySelector('figure') as HTMLElement
    expect(card.querySelector('img')).toBeNull()
    expect(card.textContent).toBe('[00:00]截图笔记')
  })
})
