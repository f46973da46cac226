// The settings and the view state in the real host when another program holds the profile's
// database as the app starts, for a while: the settings dialog says they are not read and saves nothing; once
// the reads answer, the stored settings and tier are in effect in the same session, and a restart
// finds them unchanged.
import { rmSync } from 'node:fs'
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'
import { HostSession, isAlive } from './harness/host'
import { readDatabaseValue, writeDatabaseValue } from './harness/storedLibrary'
import { holdWriteLock, release } from './harness/failingStorage'
import { libraryUnreadableText } from '../../web/shell/UnreadableTopicsNotice'
import {
  settingsNotReadMessage,
  settingsNotReadNotice,
} from '../../web/settings/ModelSettingsDialog'
import { createDefaultSettings } from '../../web/store/settings'

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))
const appKey = 'orvanta-app-storage'
const settingsKey = 'orvanta-model-settings'
const storedApp = JSON.stringify({
  state: { isSidebarOpen: true, isAltEnterBannerDismissed: true, performanceTier: 'power-save' },
  version: 0,
})
const storedSettings = JSON.stringify({
  state: { settings: { ...createDefaultSettings(), llmApiKey: 'sk-stored', llmModel: 'm-stored' } },
  version: 0,
})

async function until<T>(what: string, probe: () => Promise<T | undefined | null | false>) {
  for (const started = Date.now(); Date.now() - started < 90_000; await sleep(50)) {
    const value = await probe().catch(() => undefined)
    if (value) return value
  }
  throw new Error(`timed out waiting for ${what}`)
}

const running = new Set<HostSession>()
let dataDir = ''

async function start(env?: Record<string, string>) {
  const host = await HostSession.start({ dataDir: dataDir || undefined, env })
  running.add(host)
  dataDir = host.dataDir
  return host
}
// Ended as a student closes it (SIGTERM flushes what the page handed over), then the driver.
async function stop(host: HostSession) {
  if (!running.delete(host)) return
  const pid = host.hostPid()
  process.kill(pid, 'SIGTERM')
  await until('the host ended', async () => !isAlive(pid))
  await host.stop({ keepData: true })
}
afterEach(async () => {
  for (const host of [...running]) await stop(host)
})

beforeAll(async () => {
  // A profile whose database holds the settings and the tier, as a student's does.
  await stop(await start())
  await writeDatabaseValue(dataDir, appKey, storedApp)
  await writeDatabaseValue(dataDir, settingsKey, storedSettings)
}, 180_000)
afterAll(() => {
  if (dataDir) rmSync(dataDir, { recursive: true, force: true })
})

const powerSave = (host: HostSession) =>
  host.session.run<boolean>(`async () => document.body.classList.contains('perf-tier-power-save')`)
const textOf = (host: HostSession, selector: string) =>
  host.session.run<string | null>(
    `async (selector) => document.querySelector(selector)?.textContent ?? null`,
    selector,
  )
const fieldValue = (host: HostSession, key: string) =>
  host.session.run<string | null>(
    `async (key) => document.querySelector('[data-setting="' + key + '"]')?.value ?? null`,
    key,
  )
async function openSettings(host: HostSession) {
  await host.session.run<void>(
    `async () => [...document.querySelectorAll('button')].find((b) => b.textContent.includes('模型设置') || b.getAttribute('aria-label') === '模型设置').click()`,
  )
  await until('the settings dialog', async () => (await fieldValue(host, 'llmApiKey')) !== null)
}
const pageText = (host: HostSession) =>
  host.session.run<string>(`async () => document.body.innerText`)

describe('the database locked by another program at start', () => {
  it('puts the stored settings and tier in effect once they answer, writes nothing over them, and a restart keeps them', async () => {
    // Another program holds the database as the app starts; the window comes up all the same.
    const holder = await holdWriteLock(dataDir, 120, { alone: true })
    const host = await start()
    // The window is up and the stores did not read.
    await until(
      'the retrying notice',
      async () => (await textOf(host, '[data-library-load-failure]')) === libraryUnreadableText,
    )
    await openSettings(host)
    await until(
      'the settings not read',
      async () => (await textOf(host, '[data-settings-not-read]')) === settingsNotReadNotice,
    )
    expect(await fieldValue(host, 'llmApiKey')).toBe('')
    expect(await powerSave(host)).toBe(false)
    // A save asked for meanwhile is refused with the reason.
    await host.session.run<void>(
      `async () => { const input = document.querySelector('[data-setting="llmApiKey"]'); const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set; set.call(input, 'sk-typed'); input.dispatchEvent(new Event('input', { bubbles: true })) }`,
    )
    await host.session.run<void>(
      `async () => [...document.querySelectorAll('button')].find((b) => b.textContent.includes('保存设置')).click()`,
    )
    await until('the refusal', async () => (await pageText(host)).includes(settingsNotReadMessage))

    await release(holder)
    await until('the stored tier', () => powerSave(host))
    await until(
      'the stored settings',
      async () => (await fieldValue(host, 'llmApiKey')) === 'sk-stored',
    )
    await until('no notice', async () => (await textOf(host, '[data-settings-not-read]')) === null)
    expect(await fieldValue(host, 'llmModel')).toBe('m-stored')
    expect(await fieldValue(host, 'performanceTier')).toBe('power-save')
    await stop(host)
    expect(await readDatabaseValue(dataDir, settingsKey)).toBe(storedSettings)
    expect(await readDatabaseValue(dataDir, appKey)).toBe(storedApp)

    const again = await start()
    await until('the stored tier after a restart', () => powerSave(again))
    await openSettings(again)
    expect(await fieldValue(again, 'llmApiKey')).toBe('sk-stored')
    expect(await fieldValue(again, 'llmModel')).toBe('m-stored')
    await stop(again)
    expect(await readDatabaseValue(dataDir, settingsKey)).toBe(storedSettings)
    expect(await readDatabaseValue(dataDir, appKey)).toBe(storedApp)
  }, 200_000)
})
