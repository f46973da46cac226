import { act, cleanup, render } from '@testing-library/react'
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { afterFirstPaint } from '../common/lazyView'
import { makeTopic } from '../testing/testTopic'
import { installMemoryStorage, quotaError } from '../testing/testStorage'
import type { NotesEditorHandle } from './useNotesEditor'

const fixture = installMemoryStorage()
const { useTopicStore } = await import('../store/topicStore')
const { useAppStore } = await import('../store/appStore')
const { useStorageHealth } = await import('../store/storageHealth')
const { UiKitProvider } = await import('../shell/UiKitProvider')
const { loadNotesEditorKit, notesSaveFailedMessage, useNotesEditor } =
  await import('./useNotesEditor')
const { NotesEditorView, notesHeldText } = await import('./NotesEditorView')

let notes: NotesEditorHandle

function Panel() {
  notes = useNotesEditor()
  return <NotesEditorView notes={notes} onOpenExport={() => {}} onOpenSmartNote={() => {}} />
}

const failure = () => document.querySelector('[data-notes-save-failure]')
const typeText = (text: string) => act(() => void notes.editor?.commands.insertContent(text))
const storedNotes = () =>
  (fixture.read('orvanta-topic-storage') as { state: { topics: { notes: unknown }[] } }).state
    .topics[0]?.notes

function openPanel(active: string | null) {
  act(() =>
    useTopicStore.setState({
      topics: [makeTopic({ id: 'a', notes: '<p>alpha</p>' })],
      activeTopicId: active,
    }),
  )
  render(
    <UiKitProvider>
      <Panel />
    </UiKitProvider>,
  )
}

beforeAll(async () => {
  await afterFirstPaint()
  await loadNotesEditorKit()
})

beforeEach(() => {
  vi.useFakeTimers()
  useAppStore.setState({ rightPanelTab: 'notes' })
})

afterEach(() => {
  cleanup()
  vi.useRealTimers()
  fixture.failWrites(null)
  act(() => useStorageHealth.getState().setWriteFailure(null))
  vi.restoreAllMocks()
})

describe('NotesEditorView save failure', () => {
  it('shows the host storage failure while it lasts and drops it once everything is on disk', () => {
    openPanel('a')
    expect(failure()).toBeNull()
    act(() => useStorageHealth.getState().setWriteFailure('storage write failed: disk full'))
    expect(failure()?.textContent).toBe(
      `${notesSaveFailedMessage}${notesHeldText}storage write failed: disk full`,
    )
    act(() => useStorageHealth.getState().setWriteFailure(null))
    expect(failure()).toBeNull()
  })

  it.each([
    ['storage write failed: database is locked', '本地存储被其他程序占用'],
    ['storage write failed: No space left on device', '请检查本地存储空间'],
    ['storage write failed: database disk image is malformed', '数据已损坏'],
  ])('names the cause of %j', (text, cause) => {
    openPanel('a')
    act(() => useStorageHealth.getState().setWriteFailure(text))
    const shown = failure()?.textContent ?? ''
    expect(shown).toContain(cause)
    expect(shown).toContain(text)
    // Only a full disk sends the student to free space.
    expect(shown.includes('存储空间')).toBe(cause === '请检查本地存储空间')
  })

  it('says nothing of notes when no topic is open', () => {
    openPanel(null)
    act(() => useStorageHealth.getState().setWriteFailure('storage write failed: disk full'))
    expect(failure()).toBeNull()
  })

  it('shows a refused notes save in a plain browser until a later save goes through', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    openPanel('a')
    fixture.failWrites(quotaError())
    typeText('x')
    await act(() => vi.advanceTimersByTimeAsync(1000))
    expect(failure()?.textContent).toContain(notesSaveFailedMessage)
    expect(storedNotes()).toBe('<p>alpha</p>')

    fixture.failWrites(null)
    typeText('y')
    await act(() => vi.advanceTimersByTimeAsync(1000))
    expect(storedNotes()).toBe('<p>alphaxy</p>')
    expect(failure()).toBeNull()
  })
})
