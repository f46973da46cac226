import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { ModelSettings } from '../store/settings'
import { installMemoryStorage, quotaError } from '../testing/testStorage'

const storage = installMemoryStorage()
const { useAppStore, powerSaveBodyClass } = await import('../store/appStore')
const settingsModule = await import('../store/settings')
const { useModelSettingsStore, createDefaultSettings, createResetSettings } = settingsModule
const { defaultChatSystemPrompt, defaultChatUserPrompt } = settingsModule
const { UiKitProvider } = await import('../shell/UiKitProvider')
const { ModelSettingsDialog } = await import('./ModelSettingsDialog')
const { forcedSettingsOnSave } = await import('./settingsForm')
const { settingsNotWrittenMessage } = await import('./ModelSettingsDialog')
const { StorageWriteHeldError, useStorageHealth } = await import('../store/storageHealth')

const SETTINGS_KEY = 'orvanta-model-settings'

function ui(open: boolean, onClose: () => void) {
  return (
    <UiKitProvider>
      <ModelSettingsDialog open={open} onClose={onClose} />
    </UiKitProvider>
  )
}

// Opens the dialog the way the sidebar does: a flag that the close callback clears.
function mountDialog() {
  let open = true
  const onClose = vi.fn(() => {
    open = false
    view.rerender(ui(open, onClose))
  })
  const view = render(ui(open, onClose))
  const reopen = () => {
    open = true
    view.rerender(ui(open, onClose))
  }
  return { onClose, reopen }
}

const field = (key: string) =>
  document.querySelector(`[data-setting="${key}"]`) as HTMLInputElement | HTMLTextAreaElement
const type = (key: string, value: string) => fireEvent.change(field(key), { target: { value } })
const saveButton = () => screen.getByRole('button', { name: '保存设置' }) as HTMLButtonElement
const stored = () => storage.read(SETTINGS_KEY) as { state: { settings: Record<string, string> } }
const dialogShown = () => document.querySelector('[data-model-settings]') !== null

beforeEach(() => {
  useModelSettingsStore.setState({ settings: createDefaultSettings() })
  useAppStore.getState().setPerformanceTier('high')
  storage.storage.setItem.mockClear()
})
afterEach(() => {
  cleanup()
})

describe('ModelSettingsDialog', () => {
  it('shows the fields in order, the three secrets masked, no placeholders', () => {
    mountDialog()
    const inputs = [...document.querySelectorAll('[data-model-settings] input')]
    expect(inputs.map((input) => input.getAttribute('data-setting'))).toEqual([
      'asrAppKey',
      'asrAccessKey',
      'asrResourceId',
      'asrAudioFormat',
      'asrUid',
      'tosAccessKey',
      'tosSecretKey',
      'tosBucket',
      'tosRegion',
      'tosEndpoint',
      'llmApiUrl',
      'llmApiKey',
      'llmModel',
      'llmTemperature',
    ])
    const masked = inputs.filter((input) => input.getAttribute('type') === 'password')
    expect(masked.map((input) => input.getAttribute('data-setting'))).toEqual([
      'asrAccessKey',
      'tosSecretKey',
      'llmApiKey',
    ])
    expect(document.querySelector('[data-model-settings] [placeholder]')).toBeNull()
  })

  it.each([
    ['nothing changed', () => undefined, false],
    ['a field changed', () => type('llmModel', 'deepseek-reasoner'), true],
    [
      'a field typed back to its value',
      () => {
        type('llmModel', 'x')
        type('llmModel', 'deepseek-chat')
      },
      false,
    ],
    ['only the tier changed', () => type('performanceTier', 'power-save'), true],
    ['a default prompt shown for an empty stored one', () => undefined, false],
  ])('enables 保存设置 exactly when something differs: %s', (name, change, enabled) => {
    if (name.startsWith('a default prompt'))
      useModelSettingsStore.setState({
        settings: { ...createDefaultSettings(), llmChatSystemPrompt: '', llmChatUserPrompt: '' },
      })
    mountDialog()
    change()
    expect(saveButton().disabled).toBe(!enabled)
  })

  it('leaves the stored settings untouched when closed by the cross', () => {
    const before = useModelSettingsStore.getState().settings
    mountDialog()
    type('llmApiKey', 'sk-typed')
    fireEvent.click(screen.getByRole('button', { name: '恢复默认' }))
    fireEvent.click(screen.getByRole('button', { name: '关闭' }))

    expect(dialogShown()).toBe(false)
    expect(useModelSettingsStore.getState().settings).toBe(before)
    expect(storage.storage.setItem).not.toHaveBeenCalledWith(SETTINGS_KEY, expect.anything())
  })

  it('stores the full default prompts once another field is saved', () => {
    useModelSettingsStore.setState({
      settings: { ...createDefaultSettings(), llmChatSystemPrompt: '', llmChatUserPrompt: '' },
    })
    mountDialog()
    expect(field('llmChatSystemPrompt').value).toBe(defaultChatSystemPrompt)
    type('llmModel', 'm2')
    fireEvent.click(saveButton())

    expect(stored().state.settings).toMatchObject({
      llmModel: 'm2',
      llmChatSystemPrompt: defaultChatSystemPrompt,
      llmChatUserPrompt: defaultChatUserPrompt,
    })
    expect(dialogShown()).toBe(false)
  })

  it('saves 恢复默认 as the reset record with the eight forced values over it', async () => {
    mountDialog()
    fireEvent.click(screen.getByRole('button', { name: '恢复默认' }))
    expect(field('llmApiUrl').value).toBe('/api/llm/responses')
    // Nothing is stored by the reset itself.
    expect(useModelSettingsStore.getState().settings.llmApiUrl).toBe('/api/llm/chat/completions')
    fireEvent.click(saveButton())

    expect(stored().state.settings).toEqual({ ...createResetSettings(), ...forcedSettingsOnSave })
    expect(await screen.findByText('保存成功')).toBeTruthy()
  })

  it('saves a prompt cleared to empty as empty and shows the default at the next opening', () => {
    const { reopen } = mountDialog()
    type('llmChatUserPrompt', '')
    fireEvent.click(saveButton())
    expect(stored().state.settings.llmChatUserPrompt).toBe('')
    reopen()
    expect(field('llmChatUserPrompt').value).toBe(defaultChatUserPrompt)
    expect(saveButton().disabled).toBe(true)
  })

  it('switches the tier on save and keeps 最近保存 across reopening', () => {
    vi.useFakeTimers({ toFake: ['Date'] })
    vi.setSystemTime(new Date(2024, 0, 2, 9, 41, 7))
    try {
      const { reopen } = mountDialog()
      expect(screen.getByText('最近保存：尚未保存')).toBeTruthy()
      type('performanceTier', 'power-save')
      fireEvent.click(saveButton())

      expect(useAppStore.getState().performanceTier).toBe('power-save')
      expect(document.body.classList.contains(powerSaveBodyClass)).toBe(true)
      expect(stored().state.settings).toMatchObject(forcedSettingsOnSave)
      reopen()
      const time = new Date(2024, 0, 2, 9, 41, 7).toLocaleTimeString()
      expect(screen.getByText(`最近保存：${time}`)).toBeTruthy()
    } finally {
      vi.useRealTimers()
    }
  })

  it.each([
    ['the settings', (key: string) => key === SETTINGS_KEY],
    ['the tier', (key: string) => key === 'orvanta-app-storage'],
  ])(
    'says so and stays open with the copy unsaved when %s cannot be written',
    async (_case, refused) => {
      const error = vi.spyOn(console, 'error').mockImplementation(() => {})
      const storedBefore = storage.data.get(SETTINGS_KEY)
      const write = storage.storage.setItem.getMockImplementation()!
      storage.storage.setItem.mockImplementation((key, value) => {
        if (refused(key)) throw quotaError()
        write(key, value)
      })
      try {
        mountDialog()
        type('llmApiKey', 'sk-typed')
        type('performanceTier', 'power-save')
        fireEvent.click(saveButton())

        expect(await screen.findByText('设置保存失败，请检查本地存储空间')).toBeTruthy()
        expect(screen.queryByText('保存成功')).toBeNull()
        expect(dialogShown()).toBe(true)
        expect(field('llmApiKey').value).toBe('sk-typed')
        expect(field('performanceTier').value).toBe('power-save')
        expect(saveButton().disabled).toBe(false)
        expect(screen.getByText('最近保存：尚未保存')).toBeTruthy()
        expect(useAppStore.getState().performanceTier).toBe('high')
        expect(document.body.classList.contains(powerSaveBodyClass)).toBe(false)
        if (refused(SETTINGS_KEY)) {
          expect(useModelSettingsStore.getState().settings.llmApiKey).toBe('')
          expect(storage.data.get(SETTINGS_KEY)).toBe(storedBefore)
        }

        // Once the storage takes writes again, the same copy saves.
        storage.storage.setItem.mockImplementation(write)
        fireEvent.click(saveButton())
        expect(await screen.findByText('保存成功')).toBeTruthy()
        expect(dialogShown()).toBe(false)
        expect(stored().state.settings.llmApiKey).toBe('sk-typed')
        expect(useAppStore.getState().performanceTier).toBe('power-save')
      } finally {
        storage.storage.setItem.mockImplementation(write)
        error.mockRestore()
      }
    },
  )

  it.each([
    ['while the storage was working', false],
    ['when the storage was failing already, drawing 保存中… first', true],
  ])('says a save the storage holds is in effect but not on disk: %s', async (_case, failing) => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const write = storage.storage.setItem.getMockImplementation()!
    const locked = 'storage write failed: database is locked'
    // As inside the host: the record is kept and retried, the save told it is not on disk yet.
    storage.storage.setItem.mockImplementation((key, value) => {
      write(key, value)
      if (key === SETTINGS_KEY) throw new StorageWriteHeldError(locked)
    })
    try {
      mountDialog()
      type('llmApiKey', 'sk-held')
      type('performanceTier', 'power-save')
      if (failing) act(() => useStorageHealth.getState().setWriteFailure(locked))
      fireEvent.click(saveButton())
      if (failing) {
        // The held write may take the host's bound: the dialog says it is at work meanwhile.
        const busy = screen.getByRole('button', { name: '保存中…' }) as HTMLButtonElement
        expect(busy.disabled).toBe(true)
        expect(useModelSettingsStore.getState().settings.llmApiKey).toBe('')
      }

      // Said in a toast and kept in the footer.
      await waitFor(() =>
        expect(screen.getAllByText(`${settingsNotWrittenMessage}（${locked}）`)).toHaveLength(2),
      )
      expect(screen.queryByText('保存成功')).toBeNull()
      expect(dialogShown()).toBe(true)
      expect(screen.getByText('最近保存：尚未保存')).toBeTruthy()
      // What the page uses is what the storage will write: the new record and tier.
      expect(useModelSettingsStore.getState().settings.llmApiKey).toBe('sk-held')
      expect(useAppStore.getState().performanceTier).toBe('power-save')
      expect(saveButton().disabled).toBe(true)
      const note = () => document.querySelector('[data-settings-not-written]')
      expect(note()?.textContent).toBe(`${settingsNotWrittenMessage}（${locked}）`)

      act(() => useStorageHealth.getState().setWriteFailure(null))
      expect(note()).toBeNull()
      // Everything held is on disk now: the save counts as the last one.
      expect(screen.queryByText('最近保存：尚未保存')).toBeNull()
    } finally {
      storage.storage.setItem.mockImplementation(write)
      act(() => useStorageHealth.getState().setWriteFailure(null))
      error.mockRestore()
    }
  })

  it('takes the copy again when the stored settings change while it is open', () => {
    mountDialog()
    type('llmModel', 'typed')
    act(() => useModelSettingsStore.getState().updateSettings({ llmModel: 'from elsewhere' }))
    expect(field('llmModel').value).toBe('from elsewhere')
    expect(saveButton().disabled).toBe(true)
  })

  it('reads keys missing from an older stored record as empty and saves the whole record', () => {
    const older: Partial<ModelSettings> = createDefaultSettings()
    delete older.asrUid
    useModelSettingsStore.setState({ settings: older as ModelSettings })
    mountDialog()
    expect(field('asrUid').value).toBe('')
    expect(saveButton().disabled).toBe(true)
    type('asrUid', 'u1')
    fireEvent.click(saveButton())
    expect(Object.keys(stored().state.settings)).toHaveLength(24)
  })

  it('has no Esc and ignores clicks on the veil', () => {
    const { onClose } = mountDialog()
    const veil = document.querySelector('[data-model-settings]')!.parentElement!
    fireEvent.click(veil)
    fireEvent.keyDown(document.activeElement ?? document.body, { key: 'Escape' })
    expect(onClose).not.toHaveBeenCalled()
    expect(dialogShown()).toBe(true)
  })
})
