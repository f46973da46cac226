// What the student is told in the real host while the storage fails, and that it is true: notes of
// a lecture whose entry does not read cost that lecture only; a tier saved under another
// program's lock says it is not on disk yet and lands once the lock goes; a settings save on a
// disk that stalls keeps the new settings; an import on a full disk says the video was not stored;
// and the lasting notice covers no transcript row.
import { execFile } from 'node:child_process'
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { promisify } from 'node:util'
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'
import { emptyTranscriptText } from '../../web/player/transcriptStatus'
import { notesFailureTexts } from '../../web/notes/notesFailure'
import { settingsNotWrittenMessage } from '../../web/settings/ModelSettingsDialog'
import { videoNotStoredMessage } from '../../web/store/mediaNotStored'
import { makeTopic } from '../../web/testing/testTopic'
import type { Topic } from '../../web/store/types'
import { clickInPage, pressKeys, windowsNamed, xdotool } from './harness/desktop'
import {
  canMount,
  fill,
  holdWriteLock,
  release,
  removeSmallProfiles,
  smallProfile,
  storageDatabase,
} from './harness/failingStorage'
import { HostSession, isAlive } from './harness/host'
import { libraryKey, readDatabaseValue } from './harness/storedLibrary'
import { pageActions, seedMedia } from './peripheryPage'
import { chooseFiles, storeAndReload } from './transcriptionHostPage'

const run = promisify(execFile)
const LOCKED = 'storage write failed: database is locked'
const STALLED = 'storage write failed: the disk did not answer in time'
const APP_KEY = 'orvanta-app-storage'
const entry = (id: string) => `orvanta-topic-entry:${id}`
const notesOf = (id: string) => `orvanta-topic-notes:${id}`
const keyBlob = (key: string) => `X'${Buffer.from(key, 'utf16le').toString('hex')}'`

let work: string
let slowWrite: string
let lectureFile: string
let host: HostSession | undefined
const profiles = new Set<string>()
const { page, until, shown, screenshot, clickText, typeInto, toast, typeNotes } = pageActions(
  () => {
    if (!host) throw new Error('no host is running')
    return host
  },
)

async function start(dataDir?: string, env?: Record<string, string>) {
  host = await HostSession.start({ dataDir, env })
  profiles.add(host.dataDir)
  return host
}

// Ended as a student closes it (SIGTERM flushes what the page handed over), then the driver.
async function stop() {
  const running = host
  host = undefined
  if (!running) return
  const pid = running.hostPid()
  process.kill(pid, 'SIGTERM')
  await until('the host ended', async () => !isAlive(pid))
  await running.stop({ keepData: true })
}

afterEach(stop)

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), 'orvanta-student-told-'))
  slowWrite = join(work, 'slow_write.so')
  await run('cc', [
    ...['-shared', '-fPIC', '-O2', '-o', slowWrite],
    ...[resolve('tests/e2e/tools/slow_write.c'), '-ldl'],
  ])
  lectureFile = join(work, '矩阵的秩.mp4')
  await run('ffmpeg', [
    ...['-hide_banner', '-loglevel', 'error', '-nostdin', '-y'],
    ...['-f', 'lavfi', '-i', 'testsrc=size=160x120:rate=10:duration=1'],
    ...['-f', 'lavfi', '-i', 'sine=frequency=440:duration=1'],
    ...['-shortest', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac', lectureFile],
  ])
}, 120_000)

afterAll(async () => {
  await removeSmallProfiles()
  for (const dataDir of profiles) rmSync(dataDir, { recursive: true, force: true })
  rmSync(work, { recursive: true, force: true })
})

const lectures = [
  ['a', '线性代数 第一讲'],
  ['b', '线性代数 第二讲'],
  ['c', '线性代数 第三讲'],
].map(([id, title]) =>
  makeTopic({
    id,
    title,
    transcripts: Array.from({ length: 60 }, (_, i) => ({
      id: `${id}-${i}`,
      startTime: i * 2,
      endTime: i * 2 + 2,
      text: `第${i}句 矩阵的秩与线性方程组`,
    })),
    notes: `<p>${title}的笔记</p>`,
  }),
)
const titleOf = (id: string) => lectures.find((t) => t.id === id)?.title ?? ''

const headerTitle = () =>
  page<string>('return document.querySelector("header h1")?.textContent ?? ""')
const editorText = () => page<string>('return document.querySelector(".ProseMirror").textContent')

async function openLecture(id: string) {
  await until(`${id} listed`, () => shown(`aside[data-sidebar] [data-topic-id="${id}"]`))
  await clickInPage(host!.session, `aside[data-sidebar] [data-topic-id="${id}"]`)
  await until(`${id} open`, async () => (await headerTitle()).includes(titleOf(id)))
  await until('its notes shown', () => shown('.ProseMirror'))
}

// Waits until the database holds under `key` a text that passes `test`.
async function onDisk(dataDir: string, key: string, test: (text: string) => boolean) {
  await until(`${key} on disk`, async () => {
    const text = await readDatabaseValue(dataDir, key)
    return text !== null && test(text)
  })
}

/** A profile holding the three lectures as entries, notes and heads, lecture a open. */
async function storedLectures(): Promise<string> {
  const first = await start()
  await storeAndReload(first, libraryKey, {
    state: { topics: lectures, activeTopicId: 'a' },
    version: 6,
  })
  // The first change stores the library as entries, notes and heads.
  await openLecture('c')
  await openLecture('a')
  await onDisk(first.dataDir, 'orvanta-topic-index', (text) => {
    const index = JSON.parse(text) as { heads?: string[]; after?: string }
    return index.heads?.length === 3 && !!index.after?.includes('"activeTopicId":"a"')
  })
  const dataDir = first.dataDir
  await stop()
  return dataDir
}

const openSettings = async () => {
  await clickText('aside[data-sidebar] button', '模型设置')
  await until('the settings dialog', () => shown('[data-model-settings]'))
}
const closeSettings = async () => {
  await clickInPage(host!.session, '[data-model-settings] button[aria-label="关闭"]')
  await until('the dialog closed', async () => !(await shown('[data-model-settings]')))
}
const successToast = () =>
  page<boolean>(
    `return [...document.querySelectorAll('.ant-message-notice')].some((n) => n.textContent.includes('保存成功'))`,
  )

describe('notes typed in a lecture whose entry does not read, then in another', () => {
  it('tells which lecture was refused and why, and the other lecture lands on disk', async () => {
    const dataDir = await storedLectures()
    // A bad sector under lecture b's entry: its bytes no longer read as text.
    await run('sqlite3', [
      storageDatabase(dataDir),
      `UPDATE entries SET value = value || X'00' WHERE key = ${keyBlob(entry('b'))}`,
    ])
    await start(dataDir)
    await openLecture('b')
    await typeNotes('typed in b')
    await toast(`「${titleOf('b')}」${notesFailureTexts.damaged}`)

    await openLecture('c')
    await typeNotes('typed in c')
    await onDisk(dataDir, notesOf('c'), (text) => text.includes('typed in c'))
    await stop()

    await start(dataDir)
    await openLecture('c')
    await until('c keeps its notes', async () => (await editorText()).includes('typed in c'))
    expect(await editorText()).toContain(`${titleOf('c')}的笔记`)
  })
})

// Every visible transcript row is drawn where it is, not under the notice.
const coverage = () =>
  page<{ rows: number; covered: string[]; notice: DOMRect; viewport: number[] }>(
    `const notice = document.querySelector('[data-storage-write-notice]').getBoundingClientRect()
     const list = document.querySelector('[data-main-pane] section').getBoundingClientRect()
     const rows = [...document.querySelectorAll('[data-segment-id]')].filter((row) => {
       const r = row.getBoundingClientRect()
       return r.height > 0 && r.top < list.bottom && r.bottom > list.top
     })
     const covered = rows.filter((row) => {
       const r = row.getBoundingClientRect()
       const overlaps = r.left < notice.right && r.right > notice.left &&
         r.top < notice.bottom && r.bottom > notice.top
       const top = document.elementFromPoint(r.left + r.width / 2, Math.max(r.top, list.top) + 2)
       return overlaps || !row.contains(top)
     }).map((row) => row.getAttribute('data-segment-id'))
     return { rows: rows.length, covered, notice: notice.toJSON(),
       viewport: [innerWidth, innerHeight] }`,
  )

describe('another program holds the database while the student works', () => {
  it('keeps the notice clear of the transcript, and tells a tier saved meanwhile truly', async () => {
    const dataDir = await storedLectures()
    await start(dataDir)
    // The student's window: 1280 by 800.
    // Asked again until taken: a window not yet mapped ignores it, and waiting on the resize
    // itself never ends when the window had that size already.
    await until('a 1280 px wide page', async () => {
      if ((await page<number>('return innerWidth')) === 1280) return true
      for (const window of await windowsNamed('Orvanta'))
        await xdotool('windowsize', window, '1280', '800')
      return false
    })
    await openLecture('a')
    await until('transcript rows', () => shown('[data-segment-id="a-3"]'))

    const holder = await holdWriteLock(dataDir, 120)
    try {
      await typeNotes('typed under the lock')
      await until('the notice', () => shown('[data-storage-write-notice]'))
      await until('the notes view naming the lock', async () =>
        (
          await page<string>(
            'return document.querySelector("[data-notes-save-failure]")?.textContent ?? ""',
          )
        ).includes(notesFailureTexts.busy),
      )
      const seen = await coverage()
      expect(seen.rows).toBeGreaterThanOrEqual(2)
      expect(seen.covered).toEqual([])
      expect(seen.notice.bottom).toBeLessThanOrEqual(seen.viewport[1] ?? 0)
      // The storage's own words open from the keyboard.
      await page('document.querySelector("[data-storage-write-notice] summary").focus()')
      await pressKeys(['Return'])
      await until('the failure text open', () =>
        page<boolean>('return document.querySelector("[data-storage-write-notice] details").open'),
      )
      expect(
        await page<string>(
          'return document.querySelector("[data-storage-write-failure]").textContent',
        ),
      ).toBe(LOCKED)
      await screenshot('student-told-notice.png')

      // Only the tier changes, while every write waits behind the lock.
      await openSettings()
      await page(
        `const select = document.querySelector('[data-setting="performanceTier"]')
         select.value = 'power-save'
         select.dispatchEvent(new Event('change', { bubbles: true }))`,
      )
      await clickText('[data-model-settings] button', '保存设置')
      await toast(`${settingsNotWrittenMessage}（${LOCKED}）`)
      expect(await successToast()).toBe(false)
      expect(await shown('[data-model-settings]')).toBe(true)
      expect(await readDatabaseValue(dataDir, APP_KEY)).not.toContain('power-save')
      await screenshot('student-told-tier-held.png')
    } finally {
      await release(holder)
    }
    // The lock goes: the held tier lands and the notice goes.
    await until('the notice gone', async () => !(await shown('[data-storage-write-notice]')))
    await onDisk(dataDir, APP_KEY, (text) => text.includes('"performanceTier":"power-save"'))
    await until(
      'the save counted',
      async () =>
        !(
          await page<string>('return document.querySelector("[data-last-saved]").textContent')
        ).includes('尚未保存'),
    )
    await onDisk(dataDir, notesOf('a'), (text) => text.includes('typed under the lock'))
  })
})

describe('a settings save on a disk that stalls without failing', () => {
  it('keeps the new settings in use and on disk', async () => {
    const stall = join(work, 'disk-stalls')
    await start(undefined, { LD_PRELOAD: slowWrite, ORVANTA_E2E_SLOW_WRITE: stall })
    const dataDir = host!.dataDir
    const field = '[data-model-settings] [data-setting="llmModel"]'
    const fieldValue = () =>
      page<string>('return document.querySelector(arguments[0]).value', field)
    await openSettings()
    await typeInto(field, 'stalled-model')
    writeFileSync(stall, '')
    try {
      await clickText('[data-model-settings] button', '保存设置')
      await toast(`${settingsNotWrittenMessage}（${STALLED}）`)
      expect(await successToast()).toBe(false)
    } finally {
      rmSync(stall, { force: true })
    }
    await closeSettings()
    await openSettings()
    expect(await fieldValue()).toBe('stalled-model')
    await closeSettings()
    await stop()

    await start(dataDir)
    await openSettings()
    expect(await fieldValue()).toBe('stalled-model')
  })
})

describe('an import on a full disk', () => {
  it.skipIf(!canMount)(
    'says the disk is full and the video must be imported again, and the lecture says so too',
    async () => {
      const dataDir = await smallProfile()
      await start(dataDir)
      // The media database exists from an earlier import, as on the student's evening.
      await seedMedia(host!, [['videos', 'video:earlier', Buffer.alloc(1024, 7), 'video/mp4']])
      const filler = fill(dataDir)
      try {
        await chooseFiles(host!, 'input[data-import-input]', [lectureFile])
        await toast(`导入失败：${videoNotStoredMessage}`)
        await until('the lecture says so', async () =>
          (
            await page<string>(
              'return document.querySelector("[data-transcript-empty]")?.textContent ?? ""',
            )
          ).includes(videoNotStoredMessage),
        )
        const topic = { audioStatus: 'error', asrDebug: { errorMessage: videoNotStoredMessage } }
        expect(emptyTranscriptText(topic as Topic)).toBe(videoNotStoredMessage)
        // No retranscription offered: there is nothing stored to transcribe.
        expect(
          await page<boolean>('return document.querySelector("[data-retranscribe]").disabled'),
        ).toBe(true)
        await screenshot('student-told-import-full.png')
      } finally {
        rmSync(filler, { force: true })
      }
    },
  )
})
