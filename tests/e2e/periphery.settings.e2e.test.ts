// The settings dialog in the real host on a profile whose database refuses the settings record,
// as a full disk would: the save stands and says it is not on disk yet, and lands once it can be.
import { execFileSync } from 'node:child_process'
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { clickInPage } from './harness/desktop'
import { HostSession } from './harness/host'
import { pageActions } from './peripheryPage'
import { settingsNotWrittenMessage } from '../../web/settings/ModelSettingsDialog'

describe('the settings on a storage that refuses their record', () => {
  let refusing: HostSession | undefined
  let profile: string
  const actions = pageActions(() => {
    if (!refusing) throw new Error('no host is running')
    return refusing
  })
  const database = () => join(profile, 'page-storage.sqlite')
  const settingsBlob = `X'${Buffer.from('orvanta-model-settings', 'utf16le').toString('hex')}'`
  const field = '[data-model-settings] [data-setting="llmApiKey"]'
  const fieldValue = () =>
    actions.page<string>(`return document.querySelector(arguments[0]).value`, field)
  const openSettings = async () => {
    await actions.clickText('aside[data-sidebar] button', '模型设置')
    await actions.until('the settings dialog', () => actions.shown('[data-model-settings]'))
  }

  beforeAll(async () => {
    profile = mkdtempSync(join(tmpdir(), 'orvanta-refusing-'))
    // A first start makes the database; then it refuses every write of the settings record.
    const first = await HostSession.start({ dataDir: profile })
    await first.stop()
    for (const when of ['INSERT', 'UPDATE'])
      execFileSync('sqlite3', [
        database(),
        `CREATE TRIGGER refuse_settings_${when} BEFORE ${when} ON entries WHEN NEW.key = ${settingsBlob} BEGIN SELECT RAISE(ABORT, 'disk refused'); END`,
      ])
    refusing = await HostSession.start({ dataDir: profile })
  }, 180_000)

  afterAll(async () => {
    await refusing?.stop()
    if (profile) rmSync(profile, { recursive: true, force: true })
  })

  it('takes the save at once, says it is not on disk yet, and writes it once the storage takes it', async () => {
    await openSettings()
    await actions.typeInto(field, 'sk-held')
    await actions.clickText('[data-model-settings] button', '保存设置')
    // The storage holds the refused record and retries it: the settings stand, the save says
    // they are not on disk yet, and the notice stays while the write fails.
    await actions.toast(`${settingsNotWrittenMessage}（storage write failed: disk refused）`)
    await actions.until('the storage notice', () => actions.shown('[data-storage-write-notice]'))
    await actions.screenshot('host-settings-held.png')
    expect(await actions.shown('[data-model-settings]')).toBe(true)
    expect(await fieldValue()).toBe('sk-held')
    expect(
      await actions.page<boolean>(
        `return [...document.querySelectorAll('.ant-message-notice')].some((n) => n.textContent.includes('保存成功'))`,
      ),
    ).toBe(false)

    // What the page uses is the held record: the next opening shows it.
    await clickInPage(refusing!.session, '[data-model-settings] button[aria-label="关闭"]')
    await actions.until(
      'the dialog closed',
      async () => !(await actions.shown('[data-model-settings]')),
    )
    await openSettings()
    expect(await fieldValue()).toBe('sk-held')

    // Once the storage takes the record the notice goes, and a restart finds it.
    execFileSync('sqlite3', [
      database(),
      'DROP TRIGGER refuse_settings_INSERT; DROP TRIGGER refuse_settings_UPDATE',
    ])
    await actions.until(
      'the notice to go',
      async () => !(await actions.shown('[data-storage-write-notice]')),
    )
    await refusing!.stop({ keepData: true })
    refusing = await HostSession.start({ dataDir: profile })
    await openSettings()
    expect(await fieldValue()).toBe('sk-held')

    // A save on a storage that takes it closes the dialog as ever.
    await actions.typeInto(field, 'sk-kept')
    await actions.clickText('[data-model-settings] button', '保存设置')
    await actions.toast('保存成功')
    await actions.until(
      'the dialog closed',
      async () => !(await actions.shown('[data-model-settings]')),
    )
  })
})
