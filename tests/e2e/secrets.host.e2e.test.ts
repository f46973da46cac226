// The credentials at rest across the keyring's comings and goings, in the real host: stored as
// typed while there is no keyring (and the start says so), sealed at the first start that has one,
// read back in the settings dialog, never lost when the keyring is away or has lost the key.
import { execFile } from 'node:child_process'
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { promisify } from 'node:util'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { HostSession } from './harness/host'
import { TestKeyring } from './harness/keyring'
import { readDatabaseValue } from './harness/storedLibrary'
import { pageActions } from './peripheryPage'
import { storeAndReload } from './transcriptionHostPage'

const run = promisify(execFile)
const settingsKey = 'orvanta-model-settings'
const sealedPrefix = 'orvanta-sealed:1:'

let work: string
let dataDir: string
let keyring: TestKeyring
let host: HostSession | undefined

const { page, until, shown, clickText } = pageActions(() => {
  if (!host) throw new Error('no host is running')
  return host
})

async function start(withKeyring: boolean) {
  host = await HostSession.start({
    dataDir,
    env: withKeyring ? keyring.env : {},
    captureOutput: true,
  })
}

/** Stops the host and gives what it printed. */
async function stop(): Promise<string> {
  if (!host) return ''
  const running = host
  host = undefined
  await running.stop()
  return running.output().toString()
}

function settingsWith(llmApiKey: string) {
  return { state: { settings: { llmApiKey, llmModel: 'model-of-' + llmApiKey } }, version: 0 }
}

/** What the settings dialog shows for `field`, read as the user sees it (opened if it is not). */
async function dialogShows(field: string): Promise<string> {
  if (!(await shown('[data-model-settings]'))) {
    await clickText('aside[data-sidebar] button', '模型设置')
    await until('the settings dialog', () => shown('[data-model-settings]'))
  }
  return page<string>(
    `return document.querySelector('[data-model-settings] [data-setting="' + arguments[0] + '"]').value`,
    field,
  )
}

/** The page storage's keys, read from the database while no host holds it. */
async function storedKeys(): Promise<string[]> {
  const { stdout } = await run('sqlite3', [
    join(dataDir, 'page-storage.sqlite'),
    'SELECT hex(key) FROM entries',
  ])
  return stdout
    .split('\n')
    .filter(Boolean)
    .map((hex) => Buffer.from(hex, 'hex').toString('utf16le'))
}

/** Whether any file of the profile holds `text`, as UTF-8 or UTF-16LE. */
function profileHolds(text: string): boolean {
  return readdirSync(dataDir, { recursive: true, withFileTypes: true })
    .filter((entry) => entry.isFile())
    .some((entry) => {
      const bytes = readFileSync(join(entry.parentPath, entry.name))
      return bytes.includes(Buffer.from(text)) || bytes.includes(Buffer.from(text, 'utf16le'))
    })
}

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), 'orvanta-e2e-secrets-'))
  dataDir = join(work, 'profile')
  keyring = await TestKeyring.start()
}, 120_000)

afterAll(async () => {
  await stop()
  await keyring?.stop()
  if (work) rmSync(work, { recursive: true, force: true })
})

describe('the credentials at rest', () => {
  it('are kept as typed while there is no keyring, and the start says so', async () => {
    await start(false)
    await storeAndReload(host!, settingsKey, settingsWith('sk-first-Bq4Zt8Wm'))
    expect(await dialogShows('llmApiKey')).toBe('sk-first-Bq4Zt8Wm')
    const printed = await stop()
    expect(printed).toContain('credentials are stored unencrypted: the keyring cannot be read')
    expect(await readDatabaseValue(dataDir, settingsKey)).toContain('sk-first-Bq4Zt8Wm')
  })

  it('are sealed at the first start with a keyring and read back as they were', async () => {
    await start(true)
    expect(await dialogShows('llmApiKey')).toBe('sk-first-Bq4Zt8Wm')
    expect(await dialogShows('llmModel')).toBe('model-of-sk-first-Bq4Zt8Wm')
    const printed = await stop()
    expect(printed).not.toContain('credentials are stored unencrypted')
    expect(await keyring.profileKeys(dataDir)).toHaveLength(1)
    expect(await readDatabaseValue(dataDir, settingsKey)).toMatch(new RegExp(`^${sealedPrefix}`))
    expect(profileHolds('sk-first-Bq4Zt8Wm')).toBe(false)
  })

  it('do not show while the keyring is away, and a save then keeps the sealed ones aside', async () => {
    await keyring.takeAway()
    const sealed = await readDatabaseValue(dataDir, settingsKey)
    await start(true)
    expect(await dialogShows('llmApiKey')).toBe('')
    await storeAndReload(host!, settingsKey, settingsWith('sk-second-Rk2Pd6'))
    expect(await dialogShows('llmApiKey')).toBe('sk-second-Rk2Pd6')
    const printed = await stop()
    expect(printed).toContain('credentials are stored unencrypted')
    expect(printed).toContain('the saved model settings do not open')
    const aside = (await storedKeys()).filter((key) => key.startsWith(`${settingsKey}-unreadable-`))
    expect(aside).toHaveLength(1)
    expect(await readDatabaseValue(dataDir, aside[0]!)).toBe(sealed)
    expect(await readDatabaseValue(dataDir, settingsKey)).toContain('sk-second-Rk2Pd6')
  })

  it('written while it was away are sealed once the keyring is back', async () => {
    await keyring.bringBack()
    await start(true)
    expect(await dialogShows('llmApiKey')).toBe('sk-second-Rk2Pd6')
    await stop()
    expect(await readDatabaseValue(dataDir, settingsKey)).toMatch(new RegExp(`^${sealedPrefix}`))
    expect(profileHolds('sk-second-Rk2Pd6')).toBe(false)
  })

  it('sealed with a key the keyring lost are set aside, and the page starts without them', async () => {
    const sealed = await readDatabaseValue(dataDir, settingsKey)
    const before = await storedKeys()
    await keyring.forget(dataDir)
    await start(true)
    expect(await dialogShows('llmApiKey')).toBe('')
    const printed = await stop()
    expect(printed).toContain('the saved model settings do not open with this profile')
    const after = await storedKeys()
    expect(after).not.toContain(settingsKey)
    const added = after.filter((key) => !before.includes(key))
    expect(added).toHaveLength(1)
    expect(added[0]).toMatch(new RegExp(`^${settingsKey}-unreadable-\\d+$`))
    expect(await readDatabaseValue(dataDir, added[0]!)).toBe(sealed)
    // A new key for the profile, which seals what is saved from now on.
    expect(await keyring.profileKeys(dataDir)).toHaveLength(1)
  })
})
