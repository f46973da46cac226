// The dialog inside the host, over the host storage double: the tier is written by the host
// later, behind what it holds, while the settings' write waits for the disk and may be held.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { hostStorageDouble } from '../testing/hostStorageDouble'

const locked = 'storage write failed: database is locked'
const APP_KEY = 'orvanta-app-storage'
const double = hostStorageDouble({ 'orvanta-local-storage-copied': '1' })
// Installed as the host installs it, before any page module runs.
Object.assign(window, { __ORVANTA_STORAGE__: double.host })
const { useAppStore } = await import('../store/appStore')
const { useStorageHealth } = await import('../store/storageHealth')
const { UiKitProvider } = await import('../shell/UiKitProvider')
const { ModelSettingsDialog, settingsNotWrittenMessage } = await import('./ModelSettingsDialog')

const onClose = vi.fn()
const dialogShown = () => document.querySelector('[data-model-settings]') !== null
const saveButton = () => screen.getByRole('button', { name: '保存设置' }) as HTMLButtonElement
const tierOnDisk = () => JSON.parse(double.disk.get(APP_KEY) ?? '{}')?.state?.performanceTier

afterEach(() => {
  cleanup()
  double.failWrites(null)
  double.endTask()
})

describe('ModelSettingsDialog inside the host', () => {
  it('says a tier saved while writes are held is in effect, not on disk, until it lands', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    double.failWrites(locked)
    act(() => useAppStore.getState().setSidebarOpen(false))
    act(() => double.endTask())
    expect(useStorageHealth.getState().writeFailure).toBe(locked)

    render(
      <UiKitProvider>
        <ModelSettingsDialog open onClose={onClose} />
      </UiKitProvider>,
    )
    const tier = document.querySelector('[data-setting="performanceTier"]') as HTMLSelectElement
    fireEvent.change(tier, { target: { value: 'power-save' } })
    fireEvent.click(saveButton())
    // "保存中…" is drawn first while writes fail; then the truth.
    expect(await screen.findByText(`${settingsNotWrittenMessage}（${locked}）`)).toBeTruthy()
    expect(screen.queryByText('保存成功')).toBeNull()
    expect(dialogShown()).toBe(true)
    expect(onClose).not.toHaveBeenCalled()
    expect(useAppStore.getState().performanceTier).toBe('power-save')
    expect(tierOnDisk()).not.toBe('power-save')
    expect(document.querySelector('[data-settings-not-written]')?.textContent).toContain(locked)

    // The lock goes: the held tier lands, and the save counts as the last one.
    double.failWrites(null)
    act(() => double.endTask())
    expect(tierOnDisk()).toBe('power-save')
    expect(document.querySelector('[data-settings-not-written]')).toBeNull()
    expect(screen.queryByText('最近保存：尚未保存')).toBeNull()
  })

  it('says 保存成功 and closes for a tier saved while writes reach the disk', async () => {
    render(
      <UiKitProvider>
        <ModelSettingsDialog open onClose={onClose} />
      </UiKitProvider>,
    )
    const tier = document.querySelector('[data-setting="performanceTier"]') as HTMLSelectElement
    fireEvent.change(tier, { target: { value: tier.value === 'high' ? 'power-save' : 'high' } })
    fireEvent.click(saveButton())
    expect(await screen.findByText('保存成功')).toBeTruthy()
    expect(onClose).toHaveBeenCalled()
  })
})
