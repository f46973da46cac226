// Every overlay of the UI kit that the page uses, in both visual tiers of the real host: the tier
// chosen in the settings dialog (and kept over a restart), then tooltips, the colour popover with
// its folding panel, the storage manager's confirmations, toasts and the chart preview, opened and
// closed with the real pointer and keys. The power-save tier stops the stylesheet's animations;
// an overlay that waited for its own to end would stay invisible and keep its layer over the page.
import { rmSync } from 'node:fs'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { makeTopic } from '../../web/testing/testTopic'
import { clickInPage, pointAtInPage, pressKeys } from './harness/desktop'
import { HostSession } from './harness/host'
import { seedLibrary } from './harness/storedLibrary'
import { pageActions, seedMedia } from './peripheryPage'

let host: HostSession
const { page, until, shown, screenshot, clickText } = pageActions(() => host)

const chart = '```mermaid\ngraph TD\n  A[开始] --> B[结束]\n```'
const session = {
  id: 'session-1',
  title: '2025/1/1 08:00:00',
  messages: [
    { id: 'q', createdAt: 1, role: 'user', content: '画一张图', format: 'plain', status: 'done' },
    { id: 'a', createdAt: 2, role: 'ai', content: chart, format: 'markdown', status: 'done' },
  ],
  createdAt: 1,
  updatedAt: 2,
}
// One pair of rows for each pass: one to clean, one to delete.
const passes = ['high', 'power-save', 'restart'] as const
type Pass = (typeof passes)[number]
const rowIds = (pass: Pass) => ({ clean: `clean-${pass}`, remove: `delete-${pass}` })
const library = [
  makeTopic({
    id: 'main',
    title: '第一讲 overlays',
    notes: '<p>some notes</p>',
    qaSessions: [session] as never,
    qaList: session.messages as never,
  }),
  ...passes.flatMap((pass) =>
    Object.values(rowIds(pass)).map((id) => makeTopic({ id, title: `讲座 ${id}` })),
  ),
]

// The element of `selector` (holding `text`) is drawn whole: laid out, at full opacity and scale
// all the way up, and, where asked, the topmost thing at its middle.
const fullyShown = (selector: string, text: string, onTop = false) =>
  page<boolean>(
    `const [selector, text, onTop] = arguments
     const element = [...document.querySelectorAll(selector)].find((e) => e.textContent.includes(text))
     if (!element) return false
     const box = element.getBoundingClientRect()
     if (box.width === 0 || Math.abs(box.width - element.offsetWidth) > 1) return false
     for (let e = element; e; e = e.parentElement) {
       const style = getComputedStyle(e)
       if (style.display === 'none' || style.visibility === 'hidden' || style.opacity !== '1') return false
     }
     if (!onTop) return true
     const hit = document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2)
     return !!hit && element.contains(hit)`,
    selector,
    text,
    onTop,
  )
// No element of `selector` holding `text` is drawn any more, and no layer of the kit's dialogs
// stands over the middle of the window.
const gone = (selector: string, text: string) =>
  page<boolean>(
    `const [selector, text] = arguments
     const drawn = [...document.querySelectorAll(selector)].some((e) => {
       if (!e.textContent.includes(text) || !e.isConnected) return false
       for (let p = e; p; p = p.parentElement) if (getComputedStyle(p).display === 'none') return false
       return e.getBoundingClientRect().width > 0
     })
     const hit = document.elementFromPoint(innerWidth / 2, innerHeight / 2)
     return !drawn && !hit?.closest('.ant-modal-root, .ant-image-preview')`,
    selector,
    text,
  )
const rowText = (id: string) =>
  page<string | null>(
    `return document.querySelector('[data-storage-row="${id}"]')?.textContent ?? null`,
  )

const shownFully = (what: string, selector: string, text: string, onTop = false) =>
  until(what, () => fullyShown(selector, text, onTop))
const goneFully = (what: string, selector: string, text: string) =>
  until(what, () => gone(selector, text))

/** Opens and closes each kit overlay the page uses, as a student would meet them. */
async function everyOverlay(pass: Pass) {
  const { clean, remove } = rowIds(pass)
  await clickText('aside[data-sidebar] button', '存储管理')
  await until('the storage rows', async () => (await rowText(remove)) !== null)

  // A tooltip on hover, gone once the pointer leaves.
  await pointAtInPage(host.session, `[data-storage-row="${remove}"] [aria-label="彻底删除主题"]`)
  await shownFully('the delete tooltip', '.ant-tooltip', '彻底删除主题')
  await pointAtInPage(host.session, '#storage-manager-heading')
  await goneFully('the tooltip gone', '.ant-tooltip', '彻底删除主题')

  // The clean confirmation, cancelled, then confirmed, with its toast.
  await clickText(`[data-storage-row="${clean}"] button`, '保留笔记并清理视频')
  await shownFully('the clean confirmation', '.ant-modal-confirm', '确认清理视频？', true)
  await screenshot(`host-kit-confirm-${pass}.png`)
  await clickText('.ant-modal-confirm button', '取消')
  await goneFully('the cancelled confirmation gone', '.ant-modal-confirm', '确认清理视频？')
  await clickText(`[data-storage-row="${clean}"] button`, '保留笔记并清理视频')
  await shownFully('the clean confirmation again', '.ant-modal-confirm', '确认清理视频？', true)
  await clickText('.ant-modal-confirm button', '确认清理')
  await until('the cleaned row', async () => (await rowText(clean))?.includes('共计 0 B'))
  await shownFully('the clean toast', '.ant-message-notice', `已清理 "讲座 ${clean}" 的媒体缓存`)
  await goneFully('the clean confirmation gone', '.ant-modal-confirm', '确认清理视频？')

  // The delete confirmation.
  await clickInPage(host.session, `[data-storage-row="${remove}"] [aria-label="彻底删除主题"]`)
  await shownFully('the delete confirmation', '.ant-modal-confirm', '彻底删除主题', true)
  await clickText('.ant-modal-confirm button', '删除')
  await until('the deleted row gone', async () => (await rowText(remove)) === null)
  await shownFully('the delete toast', '.ant-message-notice', `已删除主题 "讲座 ${remove}"`)
  await goneFully('the delete confirmation gone', '.ant-modal-confirm', '彻底删除主题')
  await goneFully('the toasts gone', '.ant-message-notice', '讲座')

  // Nothing of the kit is left over the page: a real click reaches the storage manager's close.
  await clickInPage(host.session, '[data-storage-manager] button[aria-label="关闭"]')
  await until('the storage manager closed', async () => !(await shown('[data-storage-manager]')))

  // The colour popover and its folding panel, closed by a click outside.
  await clickInPage(host.session, 'button[aria-label="更多颜色"]')
  await shownFully('the colour popover', '.ant-popover', '标准颜色', true)
  // The popover keeps its content between openings: a panel left open is folded first.
  const unfolded = () =>
    page<boolean>(`return !!document.querySelector('.ant-popover .ant-collapse-item-active')`)
  if (await unfolded()) {
    await clickText('.ant-popover .ant-collapse-header', '自定义颜色')
    await until('the custom colour panel folded', async () => !(await unfolded()))
    await goneFully('the custom colour panel gone', '.ant-popover .ant-collapse-body', '')
  }
  await clickText('.ant-popover .ant-collapse-header', '自定义颜色')
  await shownFully('the custom colour panel', '.ant-popover .ant-collapse-body', '')
  await clickInPage(host.session, 'aside[data-sidebar] h2')
  await goneFully('the popover gone', '.ant-popover', '标准颜色')

  // The chart's full-window preview, closed with Esc.
  await clickText('[role="tab"]', 'AI 问答')
  await clickInPage(host.session, '[data-mermaid-chart] img')
  await shownFully('the chart preview', '.ant-image-preview', '', true)
  await screenshot(`host-kit-preview-${pass}.png`)
  await pressKeys(['Escape'])
  await goneFully('the chart preview gone', '.ant-image-preview', '')
  await clickText('[role="tab"]', '我的笔记')
  await until('the notes tab', () =>
    page<boolean>(
      `return document.querySelector('[role="tab"][aria-selected="true"]')?.textContent === '我的笔记'`,
    ),
  )
}

const bodyInPowerSave = () =>
  page<boolean>(`return document.body.classList.contains('perf-tier-power-save')`)

beforeAll(async () => {
  host = await HostSession.start()
  // Each row to clean holds a small audio blob, so that its clean button is offered.
  await seedMedia(
    host,
    passes.map((pass) => [
      'audios',
      `audio:${rowIds(pass).clean}`,
      Buffer.alloc(2000, 7),
      'audio/mpeg',
    ]),
  )
  await seedLibrary(host, { state: { topics: library, activeTopicId: 'main' }, version: 6 })
  await host.session.refresh()
  await host.waitForPage()
}, 180_000)

afterAll(async () => {
  await host?.stop()
  // The restarted host was given the profile, so it leaves it behind.
  if (host) rmSync(host.dataDir, { recursive: true, force: true })
})

describe('the UI kit overlays in the real host', () => {
  it('open and close in the high tier', async () => {
    expect(await bodyInPowerSave()).toBe(false)
    await everyOverlay('high')
  })

  it('open and close in the power-save tier chosen in the settings dialog', async () => {
    await clickText('aside[data-sidebar] button', '模型设置')
    await until('the settings dialog', () => shown('[data-model-settings]'))
    // The driver picks the option as the user's choice from the list would.
    await host.session.click(
      await host.session.element(
        'select[data-setting="performanceTier"] option[value="power-save"]',
      ),
    )
    await clickText('[data-model-settings] button', '保存设置')
    await until('the power-save tier', bodyInPowerSave)
    await shownFully('the saved toast', '.ant-message-notice', '保存成功')
    await goneFully('the saved toast gone', '.ant-message-notice', '保存成功')
    await everyOverlay('power-save')
  })

  it('open and close in the power-save tier after a restart', async () => {
    const { dataDir } = host
    await host.stop({ keepData: true })
    host = await HostSession.start({ dataDir })
    expect(await bodyInPowerSave()).toBe(true)
    await everyOverlay('restart')
  })
})
