import { act, cleanup, render, screen } from '@testing-library/react'
import { afterEach, describe, expect, it } from 'vitest'
import { installMemoryStorage, quotaError } from '../testing/testStorage'

const fixture = installMemoryStorage()
const { useStorageHealth } = await import('../store/storageHealth')
const { useAppStore } = await import('../store/appStore')
const { UiKitProvider } = await import('./UiKitProvider')
const { StorageWriteNotice, storageWriteFailedTitle, storageWriteHeldText } =
  await import('./StorageWriteNotice')

const notice = () => document.querySelector('[data-storage-write-notice]')

function renderNotice() {
  render(
    <UiKitProvider>
      <StorageWriteNotice />
    </UiKitProvider>,
  )
}

afterEach(() => {
  cleanup()
  fixture.failWrites(null)
  useStorageHealth.getState().setWriteFailure(null)
})

describe('StorageWriteNotice', () => {
  it('stays with the failure text while writes fail and goes once they land', () => {
    renderNotice()
    expect(notice()).toBeNull()
    act(() => useStorageHealth.getState().setWriteFailure('storage write failed: disk full'))
    const alert = screen.getByRole('alert')
    expect(alert.textContent).toContain(storageWriteFailedTitle)
    expect(alert.textContent).toContain(storageWriteHeldText)
    expect(alert.textContent).toContain('storage write failed: disk full')
    // A later failure replaces the text; the notice is the same one.
    act(() =>
      useStorageHealth.getState().setWriteFailure('storage write failed: database is locked'),
    )
    expect(screen.getAllByRole('alert')).toHaveLength(1)
    expect(notice()?.textContent).toContain('database is locked')
    act(() => useStorageHealth.getState().setWriteFailure(null))
    expect(notice()).toBeNull()
  })

  it('is a bar in the flow, not over the work, whose storage words open from it', () => {
    renderNotice()
    act(() => useStorageHealth.getState().setWriteFailure('storage write failed: disk full'))
    const bar = notice() as HTMLElement
    // Nothing positioned over the page: it takes its own room in the window's flow.
    for (let element: HTMLElement | null = bar; element; element = element.parentElement)
      expect(element.className).not.toMatch(/\b(fixed|absolute)\b/)
    const summary = bar.querySelector('details > summary') as HTMLElement
    const details = summary.parentElement as HTMLDetailsElement
    expect(details.open).toBe(false)
    expect(summary.textContent).toContain(storageWriteHeldText)
    act(() => summary.click())
    expect(details.open).toBe(true)
    expect(details.querySelector('[data-storage-write-failure]')?.textContent).toBe(
      'storage write failed: disk full',
    )
  })

  it('appears for a store write the browser refuses and goes at its next write', () => {
    renderNotice()
    fixture.failWrites(quotaError())
    act(() => {
      expect(() => useAppStore.getState().setSidebarOpen(false)).toThrow()
    })
    expect(notice()?.textContent).toContain(quotaError().message)
    fixture.failWrites(null)
    act(() => useAppStore.getState().setSidebarOpen(true))
    expect(notice()).toBeNull()
  })
})
