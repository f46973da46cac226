// The window's keyboard, the global search and the storage manager in the real host: real key
// presses and clicks (xdotool) on a library whose videos are real files in the media database.
import { execFileSync } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { makeSegments, makeTopic } from '../../web/testing/testTopic'
import { formatBytes } from '../../web/library/formatBytes'
import { clickInPage, pressKeys, xdotool } from './harness/desktop'
import { HostSession } from './harness/host'
import { readLibrary, seedLibrary } from './harness/storedLibrary'
import { pageActions, seedMedia } from './peripheryPage'

let work: string
let host: HostSession
let videoA: string
let videoB: string

const { page, until, shown, screenshot, clickText } = pageActions(() => host)

// The first frame of the red test card, small: a snapshot card's picture.
const framePng =
  'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAQAAAADCAIAAAA7ljmRAAAAEklEQVR4nGP4z8AARwzEcQAA/e4L9aNjGj8AAAAASUVORK5CYII='

const library = [
  makeTopic({
    id: 'a',
    title: '第一讲 signals',
    videoFileId: 'video:a',
    transcripts: makeSegments(['alpha opening', 'alpha middle', 'alpha end'], 6),
    notes: `<p>caret here</p><div data-type="snapshotCard" data-seconds="2" data-time-label="00:02" data-image-src="${framePng}"></div>`,
  }),
  makeTopic({
    id: 'b',
    title: '第二讲 systems',
    videoFileId: 'video:b',
    transcripts: makeSegments(['one', 'two', 'three', 'the zebra segment', 'five'], 4),
    notes: '<p>needlework in the second lecture</p>',
  }),
  makeTopic({
    id: 'c',
    title: '第三讲 hostile',
    notes:
      '<p>needle hostile</p><img src="x" onerror="window.__searchRan = (window.__searchRan || 0) + 1">',
  }),
]

// Real files in the media database under the keys the import uses, then the library, then a
// reload so that the application starts from them.
async function seed() {
  await seedMedia(host, [
    ['videos', 'video:a', readFileSync(videoA), 'video/mp4'],
    ['videos', 'video:b', readFileSync(videoB), 'video/mp4'],
    ['audios', 'audio:a', Buffer.alloc(3000, 7), 'audio/mpeg'],
  ])
  await seedLibrary(host, { state: { topics: library, activeTopicId: 'a' }, version: 6 })
  await host.session.refresh()
  await host.waitForPage()
}

type VideoState = { topic: string; time: number; paused: boolean; ready: number }
const video = () =>
  page<VideoState | null>(
    `const v = document.querySelector('video.orvanta-player')
     return v && { topic: v.dataset.topicId, time: v.currentTime, paused: v.paused, ready: v.readyState }`,
  )
const videoAt = (topic: string, time: number) =>
  until(`the ${topic} video at ${time} s`, async () => {
    const state = await video()
    return state?.topic === topic && state.ready >= 1 && state.time === time && state
  })

// Focus on the page itself, outside every field: the sidebar's list heading.
const focusPage = async () => {
  await clickInPage(host.session, 'aside[data-sidebar] h2')
  await until('the focus on the page', () =>
    page<boolean>('return document.activeElement === document.body'),
  )
}
const selectedTab = () =>
  page<string>(`return document.querySelector('[role="tab"][aria-selected="true"]')?.textContent`)
beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), 'orvanta-periphery-'))
  // Every frame a keyframe, so that a seek lands on the exact time asked for.
  const encode = (path: string, source: string) =>
    execFileSync('ffmpeg', [
      ...['-hide_banner', '-loglevel', 'error', '-y'],
      ...['-f', 'lavfi', '-i', `${source}=size=320x240:rate=10:duration=24`],
      ...['-c:v', 'libx264', '-preset', 'ultrafast', '-g', '1', '-pix_fmt', 'yuv420p', path],
    ])
  videoA = join(work, 'a.mp4')
  videoB = join(work, 'b.mp4')
  encode(videoA, 'testsrc')
  encode(videoB, 'testsrc2')
  host = await HostSession.start()
  await seed()
  await videoAt('a', 0)
}, 180_000)

afterAll(async () => {
  await host?.stop()
  if (work) rmSync(work, { recursive: true, force: true })
})

describe('the keyboard in the real host', () => {
  it('seeks by exactly 5 s per arrow and toggles once per Space', async () => {
    await focusPage()
    await pressKeys(['Right', 'Right', 'Right'])
    await videoAt('a', 15)
    await pressKeys(['Left'])
    await videoAt('a', 10)

    await pressKeys(['space'])
    // Still playing once it has moved on: a second toggle from the same key would have paused it.
    await until('the video playing on', async () => {
      const state = await video()
      return state && !state.paused && state.time > 10.3
    })
    await pressKeys(['space'])
    await until('the video paused', async () => (await video())?.paused)
  })

  it('seeks with Ctrl+Left in the notes while Left moves the caret', async () => {
    await page(`document.querySelector('video.orvanta-player').currentTime = 15`)
    await videoAt('a', 15)
    await clickInPage(host.session, '.ProseMirror > p')
    await until('the editor focused', () =>
      page<boolean>('return document.activeElement?.classList.contains("ProseMirror")'),
    )
    await pressKeys(['End'])
    const caret = () => page<number>('return getSelection().anchorOffset')
    const atEnd = await caret()
    await pressKeys(['Left'])
    await until('the caret one back', async () => (await caret()) === atEnd - 1)
    expect((await video())?.time).toBe(15)

    await pressKeys(['ctrl+Left'])
    await videoAt('a', 10)
    expect(await caret()).toBe(atEnd - 1)
  })

  it('closes the preview with the first Esc and the help panel with the second', async () => {
    await focusPage()
    await pressKeys(['shift+question'])
    await until('the help panel', () => shown('[data-shortcut-help]'))
    await screenshot('host-shortcut-help.png')
    // The help panel covers the notes: the card's picture is clicked from the page.
    await page(`document.querySelector('.note-snapshot-image').click()`)
    await until('the preview', () => shown('[data-image-preview]'))

    await pressKeys(['Escape'])
    await until('the preview closed', async () => !(await shown('[data-image-preview]')))
    expect(await shown('[data-shortcut-help]')).toBe(true)
    await pressKeys(['Escape'])
    await until('the help closed', async () => !(await shown('[data-shortcut-help]')))
  })
})

describe('the global search in the real host', () => {
  const search = async (query: string) => {
    await focusPage()
    await pressKeys(['ctrl+k'])
    await until('the search input focused', () =>
      page<boolean>('return document.activeElement?.closest("[data-global-search]") !== null'),
    )
    await xdotool('type', '--delay', '30', query)
    await until(`hits for ${query}`, () => shown('[data-search-result]'))
  }

  it('opens a transcript hit of another topic and seeks its video once it has loaded', async () => {
    await search('zebra')
    await screenshot('host-global-search.png')
    await clickInPage(host.session, '[data-search-result="transcript"]')
    await until('the search closed', async () => !(await shown('[data-global-search]')))
    await videoAt('b', 12)
  })

  it('opens a notes hit on the notes tab', async () => {
    await clickText('[role="tab"]', '内容结构')
    await until('the structure tab', async () => (await selectedTab()) === '内容结构')
    await search('needlework')
    await clickInPage(host.session, '[data-search-result="notes"]')
    await until('the notes tab', async () => (await selectedTab()) === '我的笔记')
  })

  it('reads a hostile note without running anything in it', async () => {
    await search('needle')
    const snippets = await page<string[]>(
      `return [...document.querySelectorAll('[data-search-result]')].map((row) => row.textContent)`,
    )
    expect(snippets.some((text) => text.includes('needle hostile'))).toBe(true)
    // A picture of the same address that fails in the page itself: once its error has run, the
    // note's handler would have run too had the search put it into a live document.
    await page(
      `const probe = new Image()
       probe.onerror = () => { window.__probeFailed = true }
       probe.src = 'x'`,
    )
    await until('the probe picture failed', () =>
      page<boolean>('return window.__probeFailed === true'),
    )
    expect(await page('return window.__searchRan ?? null')).toBeNull()
    await pressKeys(['Escape'])
    await until('the search closed', async () => !(await shown('[data-global-search]')))
  })
})

describe('the storage manager in the real host', () => {
  const rowText = (id: string) =>
    page<string | null>(
      `return document.querySelector('[data-storage-row="${id}"]')?.textContent ?? null`,
    )
  const size = (path: string) => formatBytes(statSync(path).size)

  it('lists the real blobs, cleans one topic and deletes another', async () => {
    // The second lecture open: its player goes once its video is cleaned.
    await clickInPage(host.session, 'aside[data-sidebar] [data-topic-id="b"]')
    await until('the second video loaded', async () => {
      const state = await video()
      return state?.topic === 'b' && state.ready >= 1
    })
    await clickText('aside[data-sidebar] button', '存储管理')
    await until('the rows', async () => (await rowText('a')) !== null)
    expect(await rowText('a')).toContain(size(videoA))
    expect(await rowText('a')).toContain('2.93 KB')
    expect(await rowText('b')).toContain(size(videoB))
    expect(await rowText('c')).toContain('共计 0 B')
    await screenshot('host-storage-manager.png')

    await clickText('[data-storage-row="b"] button', '保留笔记并清理视频')
    await clickText('.ant-modal-confirm button', '确认清理')
    await until('the cleaned row', async () => (await rowText('b'))?.includes('共计 0 B'))
    await until('the workspace without a video', () =>
      page<boolean>(`return document.body.textContent.includes('当前主题没有可播放视频')`),
    )

    // The confirmation's veil takes clicks until it has gone.
    await until('the confirmation gone', async () => !(await shown('.ant-modal-confirm')))
    await clickInPage(host.session, '[data-storage-row="c"] button[aria-label="彻底删除主题"]')
    await clickText('.ant-modal-confirm button', '删除')
    await until('the deleted row gone', async () => (await rowText('c')) === null)
    const stored = await readLibrary<{ state: { topics: { id: string }[] } }>(host)
    expect(stored?.state.topics.map((t) => t.id)).toEqual(['a', 'b'])
  })
})
