// A student's library while the disk refuses writes, in the real host and its real page: notes
// typed, a lecture added, a chat answer streamed and a lecture renamed while the profile's disk is
// full or another program holds the database's write lock. The page says so while it lasts,
// nothing is lost, and a restart finds all of it.
import { execFileSync } from 'node:child_process'
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'
import { makeTopic } from '../../web/testing/testTopic'
import type { QAMessage, Topic } from '../../web/store/types'
import { startLlmFake, type LlmFake } from '../fakes/llmFake'
import { clickInPage, pressKeys } from './harness/desktop'
import {
  canMount,
  fill,
  holdWriteLock,
  release,
  removeSmallProfiles,
  smallProfile,
} from './harness/failingStorage'
import { HostSession } from './harness/host'
import {
  readLibrary,
  readLibraryFromDatabase,
  readLibraryText,
  seedLibrary,
} from './harness/storedLibrary'
import { pageActions } from './peripheryPage'
import { chooseFiles } from './transcriptionHostPage'

const FULL = 'storage write failed: No space left on device'
const LOCKED = 'storage write failed: database is locked'
const SETTINGS = 'orvanta-model-settings'

let work: string
let model: LlmFake
let host: HostSession | undefined
const { page, until, shown, screenshot, clickText, typeInto, toast, typeNotes } = pageActions(
  () => {
    if (!host) throw new Error('no host is running')
    return host
  },
)

async function start(dataDir: string) {
  host = await HostSession.start({ dataDir, env: { ORVANTA_LLM_CHAT_ORIGIN: model.origin } })
  await until('the notes editor', () => shown('.ProseMirror'))
  return host
}

async function stop() {
  const running = host
  host = undefined
  await running?.stop({ keepData: true })
}

const storedTopics = async () =>
  (await readLibrary<{ state: { topics: Topic[] } }>(host!))?.state.topics ?? []
const storedTopic = async (id: string) => (await storedTopics()).find((t) => t.id === id)
const writeFailure = () => page<string | null>('return window.__ORVANTA_STORAGE__.writeFailure()')
// Everything the page reads of its library is what the database itself holds.
const libraryOnDisk = async (dataDir: string) =>
  (await readLibraryFromDatabase(dataDir)) === (await readLibraryText(host!))

const noticeText = () =>
  page<string | null>(
    'return document.querySelector("[data-storage-write-notice]")?.textContent ?? null',
  )
const notesFailureText = () =>
  page<string | null>(
    'return document.querySelector("[data-notes-view] [data-notes-save-failure]")?.textContent ?? null',
  )
const editorText = () => page<string>('return document.querySelector(".ProseMirror").textContent')

/** Waits until the page shows the write notice with `failure`, and the storage says the same. */
async function failureShown(failure: string) {
  await until('the write notice', async () => (await noticeText())?.includes(failure))
  expect(await noticeText()).toContain('本地存储写入失败')
  expect(await writeFailure()).toBe(failure)
}

/** Waits until everything held is on disk and the notices have gone. */
async function allWritten(dataDir: string) {
  await until(
    'the notice to go',
    async () => (await writeFailure()) === null && (await noticeText()) === null,
  )
  expect(await notesFailureText()).toBeNull()
  await until('the library on disk', () => libraryOnDisk(dataDir))
}

const openTopic = async (id: string, title: string) => {
  await clickInPage(host!.session, `aside[data-sidebar] [data-topic-id="${id}"]`)
  await until(`${title} open`, async () =>
    (await page<string>('return document.querySelector("header h1")?.textContent ?? ""')).includes(
      title,
    ),
  )
}

/** Stores `topics` (the first one open) and the model settings, and reloads onto them. */
async function seed(topics: Topic[], settings: Record<string, string>) {
  await seedLibrary(host!, { state: { topics, activeTopicId: topics[0]!.id }, version: 6 })
  await host!.reloadWith(
    `window.__ORVANTA_STORAGE__.setItem(arguments[0], arguments[1])
     location.reload()`,
    SETTINGS,
    JSON.stringify({ state: { settings }, version: 0 }),
  )
  await until('the notes editor', () => shown('.ProseMirror'))
}

const lecture = (id: string, title: string, notes: string) =>
  makeTopic({
    id,
    title,
    notes: `<p>${notes}</p>`,
    qaSessions: [{ id: `${id}-s1`, title: '', messages: [], createdAt: 1, updatedAt: 1 }],
    activeQASessionId: `${id}-s1`,
  })

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), 'orvanta-library-failures-'))
  model = await startLlmFake()
})

afterEach(stop)

afterAll(async () => {
  await removeSmallProfiles()
  await model?.close()
  if (work) rmSync(work, { recursive: true, force: true })
})

describe('a library whose disk fills', () => {
  it.skipIf(!canMount)(
    'keeps notes, a new lecture and a chat answer made while full, says so, and writes them once freed',
    async () => {
      const dataDir = await smallProfile()
      await start(dataDir)
      await seed(
        [
          lecture('a', '第一讲 向量', '第一讲的笔记'),
          lecture('b', '第二讲 矩阵', '第二讲的笔记'),
          lecture('c', '第三讲 行列式', '第三讲的笔记'),
        ],
        { llmApiUrl: '/api/llm/chat/completions' },
      )
      await until('the seeded library on disk', () => libraryOnDisk(dataDir))
      const others = (await storedTopics()).filter((t) => t.id !== 'a')
      expect(others.map((t) => t.id)).toEqual(['b', 'c'])
      const filler = fill(dataDir)

      await typeNotes(' typed on a full disk')
      await failureShown(FULL)
      await until('the notes failure', async () =>
        (await notesFailureText())?.includes('笔记保存失败，请检查本地存储空间'),
      )
      await until('the notes held', async () =>
        (await storedTopic('a'))?.notes?.includes('typed on a full disk'),
      )
      await screenshot('library-disk-full-notes.png')

      await clickText('[role="tab"]', 'AI 问答')
      await until('the chat', () => shown('[data-tab-view=qa]:not(.hidden) [data-qa-chat]'))
      model.chatAnswer = '秩是线性无关的行的最大个数。'
      await host!.session.sendKeys(
        await host!.session.element('[data-qa-chat] textarea'),
        '什么是秩？\uE007',
      )
      const answered = (messages: QAMessage[] | undefined) =>
        messages?.at(-1)?.role === 'ai' && messages.at(-1)?.status === 'done'
      await until('the answer held', async () =>
        answered((await storedTopic('a'))?.qaSessions[0]?.messages),
      )
      await until('the answer shown', () =>
        page<boolean>(
          `return document.querySelector('[data-qa-chat] [data-role="ai"]')?.textContent.includes('线性无关')`,
        ),
      )

      // A lecture added as the picker of "添加新视频主题" hands the file over.
      const video = join(work, '第四讲 特征值.mp4')
      execFileSync('ffmpeg', [
        ...['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi'],
        ...['-i', 'testsrc=size=160x120:rate=5:duration=2', '-pix_fmt', 'yuv420p', video],
      ])
      await chooseFiles(host!, '[data-import-input]', [video])
      const added = await until('the new lecture', async () =>
        (await storedTopics()).find(
          (t) => t.title === '第四讲 特征值' && t.audioStatus !== 'extracting',
        ),
      )
      await until('the new lecture in the list', () =>
        shown(`aside[data-sidebar] [data-topic-id="${added.id}"]`),
      )
      // Its video had nowhere to go: the import says so on the lecture, which is kept.
      expect(added.audioStatus).toBe('error')
      expect(
        await page<string>(
          'return document.querySelector(arguments[0]).textContent',
          `aside[data-sidebar] [data-topic-id="${added.id}"]`,
        ),
      ).toContain('处理失败')
      expect(await noticeText()).toContain(FULL)
      await screenshot('library-disk-full.png')

      rmSync(filler)
      await allWritten(dataDir)
      const stored = await readLibraryText(host!)
      await stop()

      await start(dataDir)
      expect(await readLibraryText(host!)).toBe(stored)
      const topics = await storedTopics()
      expect(topics.map((t) => t.id)).toEqual(expect.arrayContaining(['a', 'b', 'c', added.id]))
      expect(topics.find((t) => t.id === added.id)?.title).toBe('第四讲 特征值')
      const first = topics.find((t) => t.id === 'a')
      expect(first?.qaSessions[0]?.messages.map((m) => [m.role, m.content])).toEqual([
        ['user', '什么是秩？'],
        ['ai', '秩是线性无关的行的最大个数。'],
      ])
      expect(topics.filter((t) => t.id === 'b' || t.id === 'c')).toEqual(others)
      await openTopic('a', '第一讲 向量')
      await until('the notes typed while full', async () =>
        (await editorText()).includes('第一讲的笔记 typed on a full disk'),
      )
      expect(await noticeText()).toBeNull()
      expect(await notesFailureText()).toBeNull()
    },
  )
})

describe('a library whose database another program holds', () => {
  it('keeps notes, a new title and the settings made under the lock, answers the save at once, writes them once it goes', async () => {
    const dataDir = mkdtempSync(join(tmpdir(), 'orvanta-library-locked-'))
    try {
      await start(dataDir)
      await seed(
        [lecture('a', '第一讲 向量', '第一讲的笔记'), lecture('b', '第二讲 矩阵', '第二讲的笔记')],
        { llmApiUrl: '/api/llm/chat/completions' },
      )
      await until('the seeded library on disk', () => libraryOnDisk(dataDir))

      // Far longer than any step below takes: the lock goes when the scenario lets it go.
      const holder = await holdWriteLock(dataDir, 150)
      try {
        await typeNotes(' typed under a lock')
        await failureShown(LOCKED)
        // A lock is named as such: freeing space would not help.
        expect(await notesFailureText()).toContain('本地存储被其他程序占用，解除后会自动写入')

        await openTopic('b', '第二讲 矩阵')
        await clickInPage(host!.session, 'button[title="修改标题"]')
        const input = '[placeholder="请输入主题名称（最多30个字符）"]'
        await typeInto(input, 'Matrices renamed')
        await pressKeys(['Return'])
        await until(
          'the new title',
          async () => (await storedTopic('b'))?.title === 'Matrices renamed',
        )

        await clickText('aside[data-sidebar] button', '模型设置')
        await until('the settings dialog', () => shown('[data-model-settings]'))
        const field = '[data-model-settings] [data-setting="llmModel"]'
        await typeInto(field, 'model-under-lock')
        await clickText('[data-model-settings] button', '保存设置')
        // The answer comes while the lock is still held: the save never waits for it to go.
        await toast(`设置已生效，但尚未写入磁盘，存储恢复后会自动写入（${LOCKED}）`)
        await until('the footer line', async () =>
          (
            await page<string | null>(
              'return document.querySelector("[data-settings-not-written]")?.textContent ?? null',
            )
          )?.includes(LOCKED),
        )
        expect(holder.exitCode).toBeNull()
        await screenshot('library-locked-settings.png')
        // The window still answers: the dialog closes at a click, keys reach the notes.
        await clickInPage(host!.session, '[data-model-settings] button[aria-label="关闭"]')
        await until('the dialog closed', async () => !(await shown('[data-model-settings]')))
        await openTopic('a', '第一讲 向量')
        await typeNotes(' still typing')
        expect(holder.exitCode).toBeNull()
        expect(await noticeText()).toContain(LOCKED)
      } finally {
        await release(holder)
      }
      await allWritten(dataDir)
      await stop()

      await start(dataDir)
      expect(await editorText()).toContain('第一讲的笔记 typed under a lock still typing')
      expect((await storedTopic('b'))?.title).toBe('Matrices renamed')
      expect(await page<string>('return document.querySelector("header h1").textContent')).toBe(
        '第一讲 向量',
      )
      await clickText('aside[data-sidebar] button', '模型设置')
      await until('the settings dialog', () => shown('[data-model-settings]'))
      expect(
        await page<string>(
          'return document.querySelector(arguments[0]).value',
          '[data-model-settings] [data-setting="llmModel"]',
        ),
      ).toBe('model-under-lock')
      expect(await noticeText()).toBeNull()
    } finally {
      await stop()
      rmSync(dataDir, { recursive: true, force: true })
    }
  })
})
