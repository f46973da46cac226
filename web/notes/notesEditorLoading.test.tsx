import { act, cleanup, render, waitFor } from '@testing-library/react'
import { afterEach, beforeAll, describe, expect, it } from 'vitest'
import { afterFirstPaint } from '../common/lazyView'
import { makeTopic } from '../testing/testTopic'
import { installMemoryStorage } from '../testing/testStorage'
import type { NotesEditorHandle } from './useNotesEditor'

// A file of its own: the editor kit's chunk is not loaded yet when the panel mounts.
installMemoryStorage()
const { useTopicStore } = await import('../store/topicStore')
const { useAppStore } = await import('../store/appStore')
const { UiKitProvider } = await import('../shell/UiKitProvider')
const { loadedNotesEditorKit, snapshotFailedText, useNotesEditor } =
  await import('./useNotesEditor')

let notes: NotesEditorHandle

function Probe() {
  notes = useNotesEditor()
  return null
}

beforeAll(() => afterFirstPaint())
afterEach(cleanup)

describe('useNotesEditor while the editor kit loads', () => {
  it('offers no inserts until the editor is there, and takes an Alt+S made meanwhile then', async () => {
    act(() => {
      useTopicStore.setState({
        topics: [makeTopic({ id: 'a', notes: '<p>kept</p>' })],
        activeTopicId: 'a',
      })
      useAppStore.setState({ rightPanelTab: 'notes', videoCurrentTime: 0 })
    })
    render(
      <UiKitProvider>
        <Probe />
      </UiKitProvider>,
    )
    expect(loadedNotesEditorKit()).toBeNull()
    expect(notes.editor).toBeNull()
    expect(notes.canInsert).toBe(false)

    act(() => useAppStore.getState().triggerTakeScreenshot())

    await waitFor(() => expect(notes.editor).not.toBeNull(), { timeout: 20_000 })
    expect(notes.canInsert).toBe(true)
    // The stored notes, then the request's chip (no player on the page: with the failure text).
    await waitFor(() =>
      expect(notes.editor?.getHTML()).toContain(`00:00</span>${snapshotFailedText}<br></p>`),
    )
    expect(notes.editor?.getHTML()).toMatch(/^<p>kept/)
  })
})
