// The dialog inside the host while the stored settings and tier do not read at start (a lock
// held elsewhere): it says so, refuses a save, and saves once both have read.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { hostStorageDouble, storageBusyError } from '../testing/hostStorageDouble'

const APP_KEY = 'orvanta-app-storage'
const SETTINGS_KEY = 'orvanta-model-settings'
const storedApp = JSON.stringify({
  state: { isSidebarOpen: true, isAltEnterBannerDismissed: false, performanceTier: 'power-save' },
  version: 0,
})
const double = hostStorageDouble({ 'orvanta-local-storage-copied': '1', [APP_KEY]: storedApp })
// The stores warn of each read that fails.
vi.spyOn(console, 'warn').mockImplementation(() => {})
double.failReads(APP_KEY, storageBusyError())
double.failReads(SETTINGS_KEY, storageBusyError())
// Installed as the host installs it, before any page module runs.
Object.assign(window, { __ORVANTA_STORAGE__: double.host })
const { useAppStore } = await import('../store/appStore')
const { createDefaultSettings, useModelSettingsStore } = await import('../store/settings')
const { UiKitProvider } = await import('../shell/UiKitProvider')
const { ModelSettingsDialog, settingsNotReadMessage, settingsNotReadNotice } =
  await import('./ModelSettingsDialog')

const storedSettings = { ...createDefaultSettings(), llmApiKey: 'sk-stored', llmModel: 'm-stored' }
const storedSettingsText = JSON.stringify({ state: { settings: storedSettings }, version: 0 })
double.disk.set(SETTINGS_KEY, storedSettingsText)

const field = (key: string) =>
  document.querySelector(`[data-setting="${key}"]`) as HTMLInputElement | HTMLSelectElement
const saveButton = () => screen.getByRole('button', { name: '保存设置' })
const onDisk = () => {
  double.endTask()
  return [double.disk.get(SETTINGS_KEY), double.disk.get(APP_KEY)]
}

afterEach(cleanup)

describe('ModelSettingsDialog while the stored settings do not read', () => {
  it('shows it, refuses a save with the reason, and saves once settings and tier read', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {})
    const onClose = vi.fn()
    render(
      <UiKitProvider>
        <ModelSettingsDialog open onClose={onClose} />
      </UiKitProvider>,
    )
    expect(screen.getByText(settingsNotReadNotice)).toBeTruthy()
    expect(field('llmApiKey').value).toBe('')

    fireEvent.change(field('llmApiKey'), { target: { value: 'sk-typed' } })
    fireEvent.click(saveButton())
    expect(await screen.findByText(settingsNotReadMessage)).toBeTruthy()
    expect(onDisk()).toEqual([storedSettingsText, storedApp])
    expect(onClose).not.toHaveBeenCalled()

    // The settings read; the tier still does not, and the tier is saved by this dialog too.
    double.failReads(SETTINGS_KEY, null)
    await act(() => useModelSettingsStore.persist.rehydrate())
    expect(field('llmApiKey').value).toBe('sk-stored')
    expect(screen.getByText(settingsNotReadNotice)).toBeTruthy()
    fireEvent.change(field('llmModel'), { target: { value: 'm-typed' } })
    fireEvent.click(saveButton())
    // The first refusal's message may still be up: what counts is that nothing was saved.
    await vi.waitFor(() => expect(screen.getAllByText(settingsNotReadMessage)).not.toHaveLength(0))
    expect(useModelSettingsStore.getState().settings).toEqual(storedSettings)
    expect(onDisk()).toEqual([storedSettingsText, storedApp])
    expect(onClose).not.toHaveBeenCalled()

    double.failReads(APP_KEY, null)
    await act(() => useAppStore.persist.rehydrate())
    expect(screen.queryByText(settingsNotReadNotice)).toBeNull()
    expect(field('performanceTier').value).toBe('power-save')
    fireEvent.change(field('llmModel'), { target: { value: 'm-typed' } })
    fireEvent.click(saveButton())
    expect(await screen.findByText('保存成功')).toBeTruthy()
    expect(onClose).toHaveBeenCalled()
    const [settingsText, appText] = onDisk()
    expect(JSON.parse(settingsText ?? 'null').state.settings).toEqual({
      ...storedSettings,
      llmModel: 'm-typed',
    })
    expect(appText).toBe(storedApp)
    expect(errors).not.toHaveBeenCalled()
  })
})
