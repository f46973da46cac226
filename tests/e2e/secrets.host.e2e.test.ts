// The credentials at rest across the keyring's comings and goings, in the real host: stored as
// typed while there is no keyring (and the start says so), sealed at the first start that has one,
// read back in the settings dialog, never lost when the keyring is away or has lost the key.
import { execFile } from 'node:child_process'
import { existsSync, mkdtempSync, readdirSync, readFileSync, renameSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { promisify } from 'node:util'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { HostSession } from './harness/host'
import { profileId, TestKeyring } from './harness/keyring'
import { readDatabaseValue, writeDatabaseValue } from './harness/storedLibrary'
import { pageActions } from './peripheryPage'
import { storeAndReload } from './transcriptionHostPage'

const run = promisify(execFile)
const settingsKey = 'orvanta-model-settings'
const sealedPrefix = 'orvanta-sealed:1:'

let work: string
let dataDir: string
let keyring: TestKeyring
let host: HostSession | undefined

const { page, until, shown, clickText, screenshot } = pageActions(() => {
  if (!host) throw new Error('no host is running')
  return host
})

async function start(withKeyring: boolean, profile = dataDir) {
  host = await HostSession.start({
    dataDir: profile,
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
async function storedKeys(profile = dataDir): Promise<string[]> {
  const { stdout } = await run('sqlite3', [
    join(profile, 'page-storage.sqlite'),
    'SELECT hex(key) FROM entries',
  ])
  return stdout
    .split('\n')
    .filter(Boolean)
    .map((hex) => Buffer.from(hex, 'hex').toString('utf16le'))
}

/** Whether any file of the profile holds `text`, as UTF-8 or UTF-16LE. */
function profileHolds(text: string, profile = dataDir): boolean {
  return readdirSync(profile, { recursive: true, withFileTypes: true })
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
    const aside = (await storedKeys()).filter((key) => key.startsWith(`${settingsKey}-unreadable-`))
    await start(true)
    expect(await dialogShows('llmApiKey')).toBe('sk-second-Rk2Pd6')
    await stop()
    // The ones kept aside open again with the key, but what was saved since is newer: kept.
    expect(
      (await storedKeys()).filter((key) => key.startsWith(`${settingsKey}-unreadable-`)),
    ).toEqual(aside)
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

describe('the credentials of a moved profile', () => {
  const asideOf = async (profile: string) =>
    (await storedKeys(profile)).filter((key) => key.startsWith(`${settingsKey}-unreadable-`))
  let here: string
  let there: string

  beforeAll(() => {
    here = join(work, 'moved-here')
    there = join(work, 'moved-there')
  })

  it('are sealed with a key the keyring keeps under the id the profile holds', async () => {
    await start(true, here)
    await storeAndReload(host!, settingsKey, settingsWith('sk-moved-Jt5Xc3'))
    await stop()
    expect(profileId(here)).toMatch(/^[0-9a-f]{32}$/)
    expect(await keyring.profileKeys(here)).toHaveLength(1)
    expect(await keyring.keysUnderPath(here)).toEqual([])
  })

  it.each([
    ['moved', () => [here, there] as const],
    ['moved back', () => [there, here] as const],
  ])('open where the profile was %s', async (_, places) => {
    const [from, to] = places()
    const keys = await keyring.profileKeys(from)
    renameSync(from, to)
    await start(true, to)
    expect(await dialogShows('llmApiKey')).toBe('sk-moved-Jt5Xc3')
    const printed = await stop()
    expect(printed).not.toContain('do not open')
    expect(await asideOf(to)).toEqual([])
    expect(await keyring.profileKeys(to)).toEqual(keys)
  })

  it('sealed by a version before the id open, and the key moves to the id', async () => {
    await keyring.asBeforeTheId(here)
    const [key] = await keyring.keysUnderPath(here)
    expect(existsSync(join(here, 'profile-id'))).toBe(false)
    await start(true, here)
    expect(await dialogShows('llmApiKey')).toBe('sk-moved-Jt5Xc3')
    await stop()
    expect(await keyring.profileKeys(here)).toEqual([key])
    expect(await asideOf(here)).toEqual([])
  })

  it('set aside as a version before the id would, open again with the key the keyring holds', async () => {
    // That version found its key by the folder's path: moved, the profile had none.
    await keyring.asBeforeTheId(here)
    const sealed = await readDatabaseValue(here, settingsKey)
    renameSync(here, there)
    await start(true, there)
    expect(await dialogShows('llmApiKey')).toBe('sk-moved-Jt5Xc3')
    await page(
      `document.querySelector('[data-model-settings] [data-setting="llmApiKey"]').scrollIntoView({ block: 'center' })`,
    )
    await screenshot('secrets-moved-profile-settings.png')
    const printed = await stop()
    expect(printed).toContain("do not open with this profile's key; they are kept aside")
    expect(printed).toContain('open with a key the keyring holds and are the saved settings again')
    expect(await asideOf(there)).toEqual([])
    const now = await readDatabaseValue(there, settingsKey)
    expect(now).toMatch(new RegExp(`^${sealedPrefix}`))
    expect(now).not.toBe(sealed) // sealed again, with the key found by the id
    expect(profileHolds('sk-moved-Jt5Xc3', there)).toBe(false)
  })
})

describe('credentials sealed in a form this version does not know', () => {
  const later = 'orvanta-sealed:2:' + Buffer.from('a later version, sealed').toString('base64')

  it.each([
    [
      'with a keyring',
      true,
      'the saved model settings are sealed in a form this version does not know',
    ],
    ['without one', false, 'storage extension: the saved model settings are sealed in a form'],
  ])('are kept aside, %s, and a save then writes beside them', async (_, withKeyring, told) => {
    const profile = join(work, `later-form-${withKeyring}`)
    await start(withKeyring, profile)
    await stop()
    await writeDatabaseValue(profile, settingsKey, later)
    await start(withKeyring, profile)
    expect(await dialogShows('llmApiKey')).toBe('')
    await storeAndReload(host!, settingsKey, settingsWith('sk-newer-Ub8Rf4'))
    expect(await dialogShows('llmApiKey')).toBe('sk-newer-Ub8Rf4')
    const printed = await stop()
    expect(printed).toContain(told)
    const aside = (await storedKeys(profile)).filter((key) =>
      key.startsWith(`${settingsKey}-unreadable-`),
    )
    expect(aside).toHaveLength(1)
    expect(await readDatabaseValue(profile, aside[0]!)).toBe(later)
    expect(await readDatabaseValue(profile, settingsKey)).not.toBe(later)
  })
})
