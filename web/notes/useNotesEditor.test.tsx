import { EditorContent } from '@tiptap/react'
import { act, cleanup, render, screen } from '@testing-library/react'
import { marked } from 'marked'
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { afterFirstPaint } from '../common/lazyView'
import { makeTopic } from '../testing/testTopic'
import { installMemoryStorage, quotaError } from '../testing/testStorage'
import type { NotesEditorHandle } from './useNotesEditor'

const fixture = installMemoryStorage()
const { useTopicStore } = await import('../store/topicStore')
const { useAppStore } = await import('../store/appStore')
const { UiKitProvider } = await import('../shell/UiKitProvider')
const { loadNotesEditorKit, notesSaveFailedMessage, snapshotFailedText, useNotesEditor } =
  await import('./useNotesEditor')

const { indent } = await import('./indent')

const TOPICS = 'orvanta-topic-storage'
let notes: NotesEditorHandle

const smartNoteFor = (topicId: string) => ({
  topicId,
  screenshotSrc: 'data:image/jpeg;base64,BB',
  currentTime: 7,
  nearbyTranscripts: '',
  outline: '',
  existingNotes: '',
})

function Probe() {
  notes = useNotesEditor()
  return <EditorContent editor={notes.editor} />
}

const editor = () => {
  if (!notes.editor) throw new Error('no editor')
  return notes.editor
}
const topicWrites = () =>
  fixture.storage.setItem.mock.calls.filter(([key]) => key === TOPICS).length
const persistedNotes = (id: string) =>
  (
    fixture.read(TOPICS) as { state: { topics: { id: string; notes: unknown }[] } }
  ).state.topics.find((topic) => topic.id === id)?.notes
const memoryNotes = (id: string) =>
  useTopicStore.getState().topics.find((topic) => topic.id === id)?.notes
const type = (text: string) => act(() => void editor().commands.insertContent(text))
const advance = (ms: number) => act(() => void vi.advanceTimersByTime(ms))

function open(topics: { id: string; notes: string | null }[], active: string | null) {
  act(() => {
    useTopicStore.setState({
      topics: topics.map((topic) => makeTopic(topic)),
      activeTopicId: active,
    })
  })
  fixture.storage.setItem.mockClear()
  return render(
    <UiKitProvider>
      <Probe />
    </UiKitProvider>,
  )
}

// The editor is created once the first frame is drawn and its kit has loaded; from then on, at
// the panel's mount.
beforeAll(async () => {
  await afterFirstPaint()
  await loadNotesEditorKit()
})

beforeEach(() => {
  vi.useFakeTimers()
  fixture.failWrites(null)
  useAppStore.setState({ rightPanelTab: 'notes', videoCurrentTime: 0 })
})

afterEach(() => {
  cleanup()
  vi.runOnlyPendingTimers()
  vi.useRealTimers()
  vi.unstubAllGlobals()
})

describe('loading', () => {
  it('loads the notes without writing and with nothing to undo', () => {
    open([{ id: 'a', notes: '<p>alpha</p>' }], 'a')
    expect(editor().getHTML()).toBe('<p>alpha</p>')
    expect(editor().can().undo()).toBe(false)
    advance(1000)
    expect(topicWrites()).toBe(0)
  })

  it('keeps the blanks of an indent and a trailing blank as stored', () => {
    open([{ id: 'a', notes: '<p>    indented </p>' }], 'a')
    expect(editor().getHTML()).toBe('<p>    indented </p>')
  })

  it('never lets undo bring back the previous topic', () => {
    open(
      [
        { id: 'a', notes: '<p>alpha</p>' },
        { id: 'b', notes: 'beta' },
      ],
      'a',
    )
    type(' more')
    act(() => useTopicStore.getState().setActiveTopic('b'))
    expect(editor().getHTML()).toBe('<p>beta</p>')
    expect(editor().can().undo()).toBe(false)
  })

  it('locks damaged notes with an empty, read-only editor', () => {
    open([{ id: 'a', notes: ' DIRTY ' }], 'a')
    expect(notes.isDamaged).toBe(true)
    expect(editor().getHTML()).toBe('<p></p>')
    expect(editor().isEditable).toBe(false)
  })
})

describe('autosave', () => {
  it('writes once, 500 ms after the last change of a burst', () => {
    open([{ id: 'a', notes: '<p>alpha</p>' }], 'a')
    type('1')
    advance(300)
    type('2')
    advance(499)
    expect(topicWrites()).toBe(0)
    advance(1)
    expect(topicWrites()).toBe(1)
    expect(memoryNotes('a')).toBe('<p>alpha12</p>')
  })

  it('writes a change to the first topic at once when switching within 500 ms', () => {
    open(
      [
        { id: 'a', notes: '<p>alpha</p>' },
        { id: 'b', notes: '<p>beta</p>' },
      ],
      'a',
    )
    type('x')
    advance(100)
    act(() => useTopicStore.getState().setActiveTopic('b'))
    expect(persistedNotes('a')).toBe('<p>alphax</p>')
    const writes = topicWrites()
    advance(1000)
    expect(topicWrites()).toBe(writes)
    expect(persistedNotes('b')).toBe('<p>beta</p>')
  })

  it('writes nothing when undo leads back to what was loaded', () => {
    open([{ id: 'a', notes: '<p>alpha</p>' }], 'a')
    type('x')
    act(() => void editor().commands.undo())
    advance(1000)
    expect(topicWrites()).toBe(0)
  })

  it('tells a change of the same length from what was loaded and from what was written', () => {
    open([{ id: 'a', notes: '<p>alpha</p><p>beta</p>' }], 'a')
    const replace = (from: number, text: string) =>
      act(
        () =>
          void editor()
            .chain()
            .setTextSelection({ from, to: from + 1 })
            .insertContent(text)
            .run(),
      )
    replace(1, 'A')
    advance(500)
    expect([topicWrites(), memoryNotes('a')]).toEqual([1, '<p>Alpha</p><p>beta</p>'])
    replace(8, 'B')
    advance(500)
    expect([topicWrites(), memoryNotes('a')]).toEqual([2, '<p>Alpha</p><p>Beta</p>'])
    // The same letter again: a new block with the text written last, nothing to write.
    replace(8, 'B')
    advance(1000)
    expect([topicWrites(), memoryNotes('a')]).toEqual([2, '<p>Alpha</p><p>Beta</p>'])
  })

  it.each([
    ['the page is hidden', () => window.dispatchEvent(new Event('pagehide'))],
    ['the editor is torn down', () => cleanup()],
  ])('writes a pending change when %s', (_name, end) => {
    open([{ id: 'a', notes: '<p>alpha</p>' }], 'a')
    type('x')
    act(end)
    expect(persistedNotes('a')).toBe('<p>alphax</p>')
  })

  it('tells of a failed write, keeps the text and writes it once storage works again', async () => {
    open(
      [
        { id: 'a', notes: '<p>alpha</p>' },
        { id: 'b', notes: '<p>beta</p>' },
      ],
      'a',
    )
    fixture.failWrites(quotaError())
    type('x')
    // The toast draws itself on later frames.
    await act(() => vi.advanceTimersByTimeAsync(1000))
    // Which lecture, and the full disk's text.
    const title = useTopicStore.getState().topics[0]?.title ?? ''
    expect(screen.getByText(`「${title}」${notesSaveFailedMessage}`)).toBeTruthy()
    expect(persistedNotes('a')).toBe('<p>alpha</p>')

    // The switch tries again and fails again (as does storing the switch itself); the text must
    // still not count as saved.
    act(() => {
      expect(() => useTopicStore.getState().setActiveTopic('b')).toThrow(quotaError().message)
    })
    expect(editor().getHTML()).toBe('<p>beta</p>')
    expect(persistedNotes('a')).toBe('<p>alpha</p>')

    fixture.failWrites(null)
    act(() => void window.dispatchEvent(new Event('pagehide')))
    expect(persistedNotes('a')).toBe('<p>alphax</p>')
    expect(persistedNotes('b')).toBe('<p>beta</p>')
  })
})

describe('inserts', () => {
  it.each([
    [59.9, 59, '00:59'],
    [3725, 3725, '62:05'],
    [-2, 0, '00:00'],
  ])('inserts a chip at %s s as %i s labelled %s, then a blank', (time, seconds, label) => {
    open([{ id: 'a', notes: null }], 'a')
    act(() => useAppStore.setState({ videoCurrentTime: time }))
    act(() => notes.insertTimestamp())
    expect(editor().getJSON().content?.[0]?.content).toEqual([
      { type: 'timestampTag', attrs: { seconds, timeLabel: label } },
      { type: 'text', text: ' ' },
    ])
  })

  it('answers Alt+S once per request made after it exists, on the notes tab, 50 ms later', () => {
    act(() => useAppStore.getState().triggerTakeScreenshot())
    open([{ id: 'a', notes: null }], 'a')
    act(() => useAppStore.getState().setRightPanelTab('qa'))
    advance(100)
    expect(editor().getText()).toBe('')

    act(() => useAppStore.getState().triggerTakeScreenshot())
    expect(useAppStore.getState().rightPanelTab).toBe('notes')
    advance(49)
    expect(editor().getText()).toBe('')
    advance(1)
    // No player on the page: the chip with the failure text and a line break.
    expect(editor().getHTML()).toContain(`00:00</span>${snapshotFailedText}<br></p>`)
  })

  it('inserts nothing and writes nothing while the notes are locked, until the reset', async () => {
    open([{ id: 'a', notes: 'DIRTY' }], 'a')
    const context = {
      topicId: 'a',
      screenshotSrc: 'data:image/jpeg;base64,AA',
      currentTime: 3,
      nearbyTranscripts: '',
      outline: '',
      existingNotes: '',
    }
    act(() => {
      notes.insertTimestamp()
      notes.insertSnapshot()
      notes.insertNoteHtml(context, '<p>model</p>')
      notes.insertRichNote(context, '<p>model</p>')
      useAppStore.getState().triggerTakeScreenshot()
    })
    advance(1000)
    expect(editor().getHTML()).toBe('<p></p>')
    expect(topicWrites()).toBe(0)

    const answers: ((yes: boolean) => void)[] = []
    vi.stubGlobal('confirm', () => new Promise<boolean>((resolve) => answers.push(resolve)))
    const reset = act(() => notes.resetDamagedNotes())
    expect(memoryNotes('a')).toBe('DIRTY')
    answers[0]?.(true)
    await reset
    expect(persistedNotes('a')).toBe('<p></p>')
    expect(notes.isDamaged).toBe(false)
    expect(editor().isEditable).toBe(true)
  })

  it('keeps only the schema of model HTML: no image, script or script link survives', () => {
    open([{ id: 'a', notes: null }], 'a')
    const html = marked.parse(
      '**要点** <img src=x onerror="alert(1)">\n\n<script>alert(2)</script>\n\n[链接](javascript:alert(3))',
      { async: false },
    )
    act(() => notes.insertNoteHtml(smartNoteFor('a'), html))
    const written = editor().getHTML()
    expect(written).toContain('<strong>要点</strong>')
    expect(written).toContain('链接')
    expect(written).not.toMatch(/<img|<script|onerror|javascript:|alert\(2\)/)
  })
})

describe('inserting beside a selected card', () => {
  const card = (image: string) =>
    `<div data-type="snapshotCard" data-seconds="5" data-time-label="00:05" data-image-src="${image}"></div>`
  const stored = `<p>a</p>${card('data:image/jpeg;base64,AA')}<p>b</p>`
  // What each insert leaves, read off the HTML in document order.
  const chip = 'data-type="timestampTag"'
  const cardMark = 'data-image-src="data:image/jpeg;base64,AA"'
  const shot = 'data-image-src="data:image/jpeg;base64,BB"'

  it.each<[string, () => void, string[]]>([
    ['"插入时间戳"', () => notes.insertTimestamp(), [cardMark, chip, '<p>b</p>']],
    // No player on the page: the chip with the failure text.
    ['"截图笔记"', () => notes.insertSnapshot(), [cardMark, chip, snapshotFailedText, '<p>b</p>']],
    [
      'Alt+S',
      () => {
        useAppStore.getState().triggerTakeScreenshot()
        vi.advanceTimersByTime(50)
      },
      [cardMark, chip, '<p>b</p>'],
    ],
    [
      'an accepted note',
      () => notes.insertNoteHtml(smartNoteFor('a'), '<p>model</p>'),
      [cardMark, '<p>model</p>', '<p>b</p>'],
    ],
    [
      'an accepted note with its frame',
      () => notes.insertRichNote(smartNoteFor('a'), '<p>model</p>'),
      [cardMark, shot, '<p>model</p>', '<p>b</p>'],
    ],
    ['Tab or "缩进"', () => indent(editor()), ['<p>a</p>', '    ', cardMark, '<p>b</p>']],
  ])('%s keeps the card and inserts beside it', (_name, insert, order) => {
    open([{ id: 'a', notes: stored }], 'a')
    // A click on the card's caption or border selects it as a node.
    act(() => void editor().commands.setNodeSelection(3))
    expect(editor().state.selection.toJSON()).toMatchObject({ type: 'node', anchor: 3 })
    act(insert)
    const html = editor().getHTML()
    const places = order.map((part) => html.indexOf(part))
    expect(places.every((place) => place >= 0)).toBe(true)
    expect(places).toEqual([...places].sort((x, y) => x - y))
    // The selected card is still there, once.
    expect(html.split(cardMark).length - 1).toBe(1)
  })

  it('replaces a text selection as before', () => {
    open([{ id: 'a', notes: '<p>abc</p>' }], 'a')
    act(() => void editor().commands.setTextSelection({ from: 2, to: 3 }))
    act(() => notes.insertNoteHtml(smartNoteFor('a'), '<p>x</p>'))
    expect(editor().getText()).not.toContain('b')
  })

  it("drops a note asked for in another topic's notes", () => {
    open(
      [
        { id: 'a', notes: '<p>a</p>' },
        { id: 'b', notes: '<p>b</p>' },
      ],
      'b',
    )
    act(() => {
      notes.insertNoteHtml(smartNoteFor('a'), '<p>model</p>')
      notes.insertRichNote(smartNoteFor('a'), '<p>model</p>')
    })
    expect(editor().getHTML()).toBe('<p>b</p>')
  })
})
