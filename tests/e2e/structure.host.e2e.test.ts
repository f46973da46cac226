// The structure views and export in the real host: a finished course with its stored lecture,
// outline chips and slide cards that seek the player, slides captured in the host's web view,
// regenerations reaching the model fake through the host relay, and documents saved through the
// native save dialog (typed into it with xdotool) and the host's file command.
import { execFileSync } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { defaultOutlinePrompt } from '../../web/course/prompts'
import type { Topic } from '../../web/store/types'
import { startLlmFake, type LlmFake } from '../fakes/llmFake'
import type * as ExportBuilders from './fixtures/exportHostPage'
import { buildPageScript } from './fixtures/pageScript'
import { courseTopic } from './fixtures/structureCourse'
import { answerDialog, saveAs, windowsNamed } from './harness/desktop'
import { HostSession } from './harness/host'
import { storeAndReload, topicById, waitFor } from './transcriptionHostPage'
import { readLibrary } from './harness/storedLibrary'

const results = resolve('test-results')
const builders = 'orvantaExportBuilders'
const topicId = 'course-1'
const saveTitle = 'Save'

declare global {
  interface Window {
    orvantaExportBuilders: typeof ExportBuilders
  }
}

let work: string
let model: LlmFake
let host: HostSession
let buildersScript: string

const js = <T>(script: string, ...args: unknown[]) => host.session.execute<T>(script, ...args)

/** Clicks the first element matching `selector` (whose text includes `text`) once it exists. */
const click = (selector: string, text?: string) =>
  waitFor(`${selector} ${text ?? ''}`, () =>
    js<boolean>(
      `const found = [...document.querySelectorAll(arguments[0])]
         .find((element) => arguments[1] === null || element.textContent.includes(arguments[1]))
       if (!found) return false
       found.click()
       return true`,
      selector,
      text ?? null,
    ),
  )

const present = (selector: string) =>
  waitFor(selector, () => js<boolean>('return !!document.querySelector(arguments[0])', selector))

/** A picture once no transition runs (the cube's turn, the boxes' fade) and a frame is drawn. */
async function screenshot(name: string) {
  await waitFor('a still page', () =>
    host.session.run<boolean>(
      `() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() =>
         done(document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getTiming().iterations === Infinity)))))`,
    ),
  )
  writeFileSync(join(results, name), await host.session.screenshot())
}

const videoAt = (seconds: number) =>
  waitFor(`the player at ${seconds} s`, () =>
    js<boolean>(
      `const video = document.querySelector('video.orvanta-player')
       return !!video && !video.seeking && Math.abs(video.currentTime - arguments[0]) < 0.3`,
      seconds,
    ),
  )

/** Stores `bytes` as the lecture of `key` in the page's media database. */
function storeVideo(key: string, bytes: Buffer) {
  return host.session.run(
    `(key, base64) => new Promise((resolve, reject) => {
      const open = indexedDB.open('orvanta-media-storage', 1)
      open.onupgradeneeded = () => {
        for (const name of ['videos', 'audios'])
          if (!open.result.objectStoreNames.contains(name)) open.result.createObjectStore(name)
      }
      open.onerror = () => reject(open.error)
      open.onsuccess = () => {
        const db = open.result
        const raw = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))
        const put = db.transaction('videos', 'readwrite').objectStore('videos')
          .put(new File([raw], 'lecture.mp4', { type: 'video/mp4' }), key)
        put.onsuccess = () => { db.close(); resolve(null) }
        put.onerror = () => reject(put.error)
      }
    })`,
    key,
    bytes.toString('base64'),
  )
}

/** The documents the page's builders make of the active topic and the notes the editor holds. */
async function expectedDocuments(): Promise<{ markdown: string; html: string }> {
  const stored = await readLibrary<{ state: { topics: Topic[] } }>(host)
  return host.session.run(
    `async (global, script, topic) => {
      if (!window[global]) (0, eval)(script)
      const b = window[global]
      const editorHtml = b.notesJsonToHtml(b.notesHtmlToJson(b.notesToEditorHtml(topic.notes)))
      const input = {
        title: topic.title || '无标题主题',
        outline: topic.outline,
        mindmap: topic.mindmap,
        editorHtml,
        editorJson: b.notesHtmlToJson(editorHtml),
        selected: new Set(['outline', 'note', 'mindmap']),
      }
      return {
        markdown: b.buildMarkdownDocument(input),
        html: b.buildExportPage(input.title, b.buildHtmlBody(input)),
      }
    }`,
    builders,
    buildersScript,
    stored?.state.topics.find((t) => t.id === topicId),
  )
}

async function openExport(format: 'Markdown' | 'HTML 网页') {
  await click('[role="tab"]', '我的笔记')
  await click('button[title="导出内容"]')
  await present('[data-export-dialog]')
  const checked = await js<boolean>(
    `return document.querySelector('[data-export-content="mindmap"]').checked`,
  )
  if (!checked) await click('[data-export-content="mindmap"]')
  await click('[data-export-format]', format)
}

/** Presses 确认导出 and answers the native dialog by typing `path`, or by Escape for null. */
async function exportThrough(path: string | null) {
  const before = await windowsNamed(saveTitle)
  // One watcher for the session; toasts still showing from an earlier export are not this one's.
  await js(`window.__toastsSeen = new Set(document.querySelectorAll('.ant-message-notice'))
    window.__toasts = []
    window.__toastWatch ??= new MutationObserver(() => {
      for (const toast of document.querySelectorAll('.ant-message-notice')) {
        if (window.__toastsSeen.has(toast) || !toast.textContent) continue
        window.__toastsSeen.add(toast)
        window.__toasts.push(toast.textContent)
      }
    })
    window.__toastWatch.observe(document.body, { subtree: true, childList: true, characterData: true })`)
  await click('[data-export-dialog] button', '确认导出')
  if (path === null) {
    await answerDialog(saveTitle, 'Escape', before)
  } else {
    await saveAs(saveTitle, path, before)
  }
  // The export is over once its button is pressable again, or the dialog is gone.
  await waitFor('the export to finish', () =>
    js<boolean>(
      `const button = [...document.querySelectorAll('[data-export-dialog] button')]
         .find((b) => b.textContent.includes('确认导出'))
       return !button || !button.disabled`,
    ),
  )
}

const toasts = () => js<string[]>('return window.__toasts')

/** The toasts of the export once the first has shown: the kit draws a toast after the call. */
const toastsShown = () =>
  waitFor('a toast', async () => {
    const shown = await toasts()
    return shown.length > 0 && shown
  })

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), 'orvanta-structure-host-'))
  mkdirSync(results, { recursive: true })
  model = await startLlmFake()
  buildersScript = await buildPageScript('tests/e2e/fixtures/exportHostPage.ts', builders)
  const lecture = join(work, 'lecture.mp4')
  execFileSync('ffmpeg', [
    ...['-hide_banner', '-loglevel', 'error', '-y'],
    ...['-f', 'lavfi', '-i', 'testsrc=size=320x180:rate=15:duration=20'],
    ...['-c:v', 'libx264', '-pix_fmt', 'yuv420p', lecture],
  ])
  host = await HostSession.start({
    env: { ORVANTA_LLM_CHAT_ORIGIN: model.origin, ORVANTA_LLM_RESPONSES_ORIGIN: model.origin },
  })
  await storeVideo(`video:${topicId}`, readFileSync(lecture))
  const topic: Topic = courseTopic({ videoFileId: `video:${topicId}`, videoDuration: 20 })
  await storeAndReload(host, 'orvanta-topic-storage', {
    state: { topics: [topic], activeTopicId: topicId },
    version: 6,
  })
  await click('[role="tab"]', '内容结构')
  await present('[data-structure-view] .cube')
  await waitFor('the lecture in the player', () =>
    js<boolean>(`return (document.querySelector('video.orvanta-player')?.readyState ?? 0) >= 1`),
  )
}, 240_000)

afterAll(async () => {
  await host?.stop()
  await model?.close()
  if (work) rmSync(work, { recursive: true, force: true })
})

describe('the structure views in the real host', () => {
  it('turns the cube, seeks from outline chips, captures slides and seeks from their cards', async () => {
    const angles: string[] = []
    for (const face of ['ppt', 'mindmap', 'outline']) {
      await click(`[data-face-tab="${face}"]`)
      angles.push(
        await js<string>(
          `return document.querySelector('.cube').style.getPropertyValue('--rotate-y')`,
        ),
      )
    }
    expect(angles).toEqual(['-120deg', '-240deg', '-360deg'])
    await screenshot('host-structure-outline.png')

    await click('[data-face="outline"] [data-outline-time="00:00:08"]')
    await videoAt(8)
    await click('[data-face="outline"] [data-outline-time="00:00:05"]')
    await videoAt(5)

    await click('[data-face-tab="ppt"]')
    await click('[data-face="ppt"] button', '提取课件截图')
    // Five distinct times, one frame each; every chapter and point gets a card.
    await waitFor('the slide cards', () =>
      js<boolean>(`return document.querySelectorAll('[data-slides] button').length === 6`),
    )
    const frames = await js<string[]>(
      `return [...document.querySelectorAll('[data-slides] img')].map((img) => img.naturalWidth + 'x' + img.naturalHeight)`,
    )
    expect(new Set(frames)).toEqual(new Set(['320x180']))
    expect((await topicById(host, topicId)).enhanceStatus).toBe('done')
    await screenshot('host-structure-slides.png')
    await click('[data-slides] [data-slide-seconds="14"]')
    await videoAt(14)
  })

  it('shows the map on its face and full screen', async () => {
    await click('[data-face-tab="mindmap"]')
    await waitFor('the mind map in front', () =>
      js<boolean>(`return document.querySelector('.cube').dataset.selectedFace === 'mindmap'`),
    )
    const shown = (scope: string) =>
      waitFor(`the map in ${scope}`, () =>
        js<boolean>(
          `const nodes = [...document.querySelectorAll(arguments[0] + ' .react-flow__node')]
           return nodes.length === 7 && nodes.every((node) => node.style.opacity === '1')`,
          scope,
        ),
      )
    await shown('[data-face="mindmap"]')
    await screenshot('host-structure-mindmap.png')
    await click('[title="全屏显示"]')
    await shown('[data-mindmap-fullscreen]')
    // The fit glides for 600 ms; the picture is taken once every box is inside the window.
    await waitFor('the fitted map', () =>
      js<boolean>(
        `const pane = document.querySelector('[data-mindmap-fullscreen] .react-flow').getBoundingClientRect()
         return [...document.querySelectorAll('[data-mindmap-fullscreen] .react-flow__node')].every((node) => {
           const box = node.getBoundingClientRect()
           return box.left >= pane.left && box.right <= pane.right && box.top >= pane.top && box.bottom <= pane.bottom
         })`,
      ),
    )
    await screenshot('host-mindmap-fullscreen.png')
    await click('[title="退出全屏"]')
  })

  it('regenerates the outline with an instruction, then with the default one again', async () => {
    model.reset()
    const instruction = '请按“第一节、第二节”输出，并突出技术选型'
    await click('[data-face-tab="outline"]')
    await click('[data-face="outline"] button', '重新生成')
    await present('[data-regenerate-dialog="outline"]')
    await click('[data-regenerate-dialog] button', '高级生成配置')
    expect(
      await js<string>(`return document.querySelector('[data-regenerate-dialog] textarea').value`),
    ).toBe(defaultOutlinePrompt)
    // Typed as a user types: the field is a controlled input.
    await js(
      `const field = document.querySelector('[data-regenerate-dialog] textarea')
       const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set
       set.call(field, '  ' + arguments[0] + '  ')
       field.dispatchEvent(new Event('input', { bubbles: true }))`,
      instruction,
    )
    await click('[data-regenerate-dialog] button', '确认重生成')
    const first = await waitFor('the regenerated outline', async () => {
      const topic = await topicById(host, topicId)
      return topic.outlineStatus === 'done' && model.requests.some((r) => r.kind === 'reduce')
        ? topic
        : undefined
    })
    expect(first.outlinePrompt).toBe(instruction)
    const reduce = model.requests.find((r) => r.kind === 'reduce')!
    expect(reduce.userText.startsWith(`${instruction}\n\n以下是分段提取的核心信息：`)).toBe(true)

    model.reset()
    await click('[data-face="outline"] button', '重新生成')
    await click('[data-regenerate-dialog] button', '高级生成配置')
    expect(
      await js<string>(`return document.querySelector('[data-regenerate-dialog] textarea').value`),
    ).toBe(instruction)
    await click('[data-regenerate-dialog] button', '恢复默认提示词')
    await click('[data-regenerate-dialog] button', '确认重生成')
    const second = await waitFor('the outline on the default instruction', async () => {
      const topic = await topicById(host, topicId)
      return topic.outlineStatus === 'done' && model.requests.some((r) => r.kind === 'reduce')
        ? topic
        : undefined
    })
    expect(second.outlinePrompt).toBe('')
    const again = model.requests.find((r) => r.kind === 'reduce')!
    expect(again.userText.startsWith(`${defaultOutlinePrompt}\n\n`)).toBe(true)
  })
})

describe('export through the native save dialog', () => {
  it('saves Markdown and HTML files that hold exactly the page documents', async () => {
    const expected = await expectedDocuments()
    const markdownPath = join(work, 'course.md')
    await openExport('Markdown')
    await exportThrough(markdownPath)
    expect(await toastsShown()).toEqual(['导出成功'])
    expect(readFileSync(markdownPath, 'utf8')).toBe(expected.markdown)

    const htmlPath = join(work, 'course.html')
    await openExport('HTML 网页')
    await exportThrough(htmlPath)
    expect(await toastsShown()).toEqual(['导出成功'])
    expect(readFileSync(htmlPath, 'utf8')).toBe(expected.html)
    expect(expected.html).toContain('<span class="outline-ts">[')
    writeFileSync(join(results, 'host-export.md'), expected.markdown)
  })

  it('ends quietly on a cancel and says so when the file cannot be written', async () => {
    await openExport('Markdown')
    await exportThrough(null)
    expect(await toasts()).toEqual([])
    expect(await js<boolean>(`return !!document.querySelector('[data-export-dialog]')`)).toBe(true)

    // Not even root may create a file here.
    const unwritable = '/proc/orvanta-export.md'
    await exportThrough(unwritable)
    expect(await toastsShown()).toEqual(['导出失败，请重试'])
    expect(await js<boolean>(`return !!document.querySelector('[data-export-dialog]')`)).toBe(true)
    expect(existsSync(unwritable)).toBe(false)
    await click('[data-export-dialog] button', '取消')
  })
})
