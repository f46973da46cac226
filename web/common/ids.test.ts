import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

const NOW = new Date(2025, 2, 14, 9, 5, 30).getTime()

// A fresh module: the time-id counter starts over.
async function loadIds() {
  vi.resetModules()
  return import('./ids')
}

beforeEach(() => {
  vi.useFakeTimers()
  vi.setSystemTime(NOW)
})

afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
})

describe('generateId', () => {
  it('gives distinct time ids within one millisecond when no random UUID is offered', async () => {
    const { generateId } = await loadIds()
    vi.stubGlobal('crypto', {})
    const ids = [generateId(), generateId(), generateId()]
    expect(ids[0]).toBe(String(NOW))
    expect(new Set(ids).size).toBe(3)
    vi.setSystemTime(NOW + 1)
    expect(generateId()).toBe(String(NOW + 1))
  })

  it('gives a random UUID where the web view offers one', async () => {
    const { generateId } = await loadIds()
    expect(generateId()).toMatch(
      /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/,
    )
  })
})
