// The player in Chromium with the real kit: resume and speed, pending and relative seeks, the
// resume position kept while playing, rebuilds and their object URLs, and the image preview.
import { execFileSync } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import type { Browser, Page } from 'playwright-core'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Topic } from '../../web/store/types'
import { launchChromium, serveDist, serveFolder } from './harness/browser'

const repo = resolve(import.meta.dirname, '../..')
const CLIP_SECONDS = 8
const clipKey = 'video:clip'

let work: string
let clip: string
let browser: Browser
let server: Awaited<ReturnType<typeof serveDist>>

function topic(id: string, overrides: Partial<Topic> = {}): Topic {
  return {
    id,
    title: id,
    createdAt: 1,
    updatedAt: 1,
    videoDuration: 0,
    playbackRate: 1,
    lastPlaybackTime: 0,
    videoFileId: clipKey,
    audioStatus: 'done',
    audioExtractProgress: 1,
    asrDebug: null,
    transcripts: Array.from({ length: CLIP_SECONDS }, (_, i) => ({
      id: `${id}-${i}`,
      startTime: i,
      endTime: i + 1,
      text: `第 ${i} 句`,
    })),
    outline: '',
    outlineStatus: 'idle',
    outlineError: null,
    mindmap: { nodes: [], edges: [] },
    enhanceStatus: 'idle',
    enhanceProgress: null,
    notes: null,
    qaList: [],
    qaSessions: [],
    activeQASessionId: '',
    ...overrides,
  }
}

/** A fresh page with the clip stored and the given topics, the first one open, the app shown. */
async function openWith(topics: Topic[], seekToTime: number | null = null): Promise<Page> {
  const context = await browser.newContext({ viewport: { width: 1440, height: 800 } })
  const page = await context.newPage()
  await page.route(/^https?:\/\/(?!127\.0\.0\.1)/, (route) => route.abort())
  await page.goto(`${server.url}/player.harness.html`)
  await page.waitForFunction(() => !!window.orvantaPlayer)
  await page.evaluate(
    async ({ topics, clip, key, seekToTime }) => {
      const { useTopicStore, useAppStore, saveVideo, mount } = window.orvantaPlayer
      await saveVideo(key, clip)
      useTopicStore.setState({ topics, activeTopicId: topics[0]!.id })
      useAppStore.setState({ seekToTime })
      // Every position the pane is told, in order.
      const seen: number[] = ((window as unknown as { positions: number[] }).positions = [])
      useAppStore.subscribe((s, before) => {
        if (s.videoCurrentTime !== before.videoCurrentTime) seen.push(s.videoCurrentTime)
      })
      mount()
    },
    { topics, clip, key: clipKey, seekToTime },
  )
  return page
}

/** The player's video once its metadata is known, and what it holds then. */
function loaded(page: Page) {
  return page
    .waitForFunction(() => {
      const video = document.querySelector<HTMLVideoElement>('video.orvanta-player')
      return video && video.readyState >= 1 && document.querySelector('.plyr') ? true : undefined
    })
    .then(() => state(page))
}

const state = (page: Page) =>
  page.evaluate(() => {
    const video = document.querySelector<HTMLVideoElement>('video.orvanta-player')!
    const { useAppStore, useTopicStore } = window.orvantaPlayer
    const app = useAppStore.getState()
    return {
      topicId: video.dataset.topicId,
      currentTime: video.currentTime,
      rate: video.playbackRate,
      paused: video.paused,
      label: document
        .querySelector('.plyr__controls [data-plyr="settings"]')
        ?.getAttribute('data-speed-label'),
      seekToTime: app.seekToTime,
      videoCurrentTime: app.videoCurrentTime,
      positions: (window as unknown as { positions: number[] }).positions,
      topics: useTopicStore.getState().topics,
    }
  })

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), 'orvanta-player-e2e-'))
  const harness = join(work, 'harness')
  execFileSync('npx', ['vite', 'build', '--config', 'tests/e2e/player.vite.config.ts'], {
    cwd: repo,
    env: { ...process.env, ORVANTA_HARNESS_OUT: harness },
    stdio: 'pipe',
  })
  // x264's default keyframe spacing, as lectures come.
  const path = join(work, 'clip.mp4')
  execFileSync('ffmpeg', [
    ...['-hide_banner', '-loglevel', 'error', '-y'],
    ...['-f', 'lavfi', '-i', `testsrc=size=320x240:rate=15:duration=${CLIP_SECONDS}`],
    ...['-f', 'lavfi', '-i', `sine=frequency=440:duration=${CLIP_SECONDS}`],
    ...['-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', path],
  ])
  clip = readFileSync(path).toString('base64')
  server = await serveDist([serveFolder(harness)])
  browser = await launchChromium(['--autoplay-policy=no-user-gesture-required'])
}, 180_000)

afterAll(async () => {
  await browser?.close()
  await server?.close()
  if (work) rmSync(work, { recursive: true, force: true })
})

describe('the player in Chromium', () => {
  it.each([
    ['a stored position', 5.5, 5.5],
    ['a stored 0', 0, 0],
    ['a negative position', -3, 0],
    ['a position in the last half second', CLIP_SECONDS - 0.3, 0],
  ])('resumes %s at the right place, with the stored speed', async (_, stored, expected) => {
    const page = await openWith([topic('t', { lastPlaybackTime: stored, playbackRate: 1.1 })])
    const seen = await loaded(page)
    expect(seen.currentTime).toBeCloseTo(expected, 1)
    expect(seen.rate).toBe(1.1)
    expect(seen.label).toBe('1.1 倍')
    await page.context().close()
  })

  it('applies a seek asked before the metadata after the resume, clears it, and clamps -5 to 0', async () => {
    const page = await openWith([topic('t', { lastPlaybackTime: 5 })], 2)
    const seen = await loaded(page)
    expect(seen.currentTime).toBeCloseTo(2, 1)
    expect(seen.seekToTime).toBeNull()
    expect(seen.positions.slice(-2)).toEqual([5, 2])

    await page.evaluate(() => window.orvantaPlayer.useAppStore.getState().setSeekToTime(-5))
    await page.waitForFunction(
      () => window.orvantaPlayer.useAppStore.getState().seekToTime === null,
    )
    expect((await state(page)).currentTime).toBe(0)
    await page.context().close()
  })

  it('serves only requests newer than the ones present when it was built', async () => {
    const page = await openWith([topic('t', { lastPlaybackTime: 3 })])
    await page.evaluate(() => {
      const { useAppStore } = window.orvantaPlayer
      useAppStore.setState({ seekTrigger: { delta: 2, t: 1000 }, togglePlayTrigger: 4 })
    })
    await loaded(page)
    // Made before the player existed: not replayed once it is there.
    await page.evaluate(() => {
      const { useAppStore } = window.orvantaPlayer
      useAppStore.setState({ seekTrigger: { delta: 2, t: 1000 } })
    })
    let seen = await state(page)
    expect(seen.currentTime).toBeCloseTo(3, 1)
    expect(seen.paused).toBe(true)
    await page.evaluate(() => {
      const { useAppStore } = window.orvantaPlayer
      useAppStore.setState({
        seekTrigger: { delta: 2, t: 1001 },
        volumeTrigger: { delta: -0.3, t: 5 },
      })
    })
    seen = await state(page)
    expect(seen.currentTime).toBeCloseTo(5, 1)
    expect(
      await page.evaluate(
        () => document.querySelector<HTMLVideoElement>('video.orvanta-player')!.volume,
      ),
    ).toBeCloseTo(0.7)
    await page.context().close()
  })

  it('keeps the position about every two seconds while playing through, then 0 at the end', async () => {
    const page = await openWith([topic('t', { playbackRate: 2 })])
    await loaded(page)
    await page.evaluate(() => {
      const { useTopicStore } = window.orvantaPlayer
      const stored: number[] = ((window as unknown as { stored: number[] }).stored = [])
      useTopicStore.subscribe((s, before) => {
        const now = s.topics[0]!.lastPlaybackTime
        if (now !== before.topics[0]!.lastPlaybackTime) stored.push(now)
      })
      void document.querySelector<HTMLVideoElement>('video.orvanta-player')!.play()
    })
    await page.waitForFunction(
      () => document.querySelector<HTMLVideoElement>('video.orvanta-player')!.ended,
      null,
      { timeout: 60_000 },
    )
    await page.waitForFunction(
      () => (window as unknown as { stored: number[] }).stored.at(-1) === 0,
    )
    const stored = await page.evaluate(() => (window as unknown as { stored: number[] }).stored)
    const saves = stored.slice(0, -1)
    expect(saves.length).toBeGreaterThanOrEqual(2)
    saves.forEach((t, i) =>
      expect(Math.floor(t) - Math.floor(saves[i - 1] ?? -1)).toBeGreaterThanOrEqual(2),
    )
    // Exact positions, not whole seconds.
    expect(saves.some((t) => !Number.isInteger(t))).toBe(true)
    await page.context().close()
  })

  it('rebuilds on a new transcript, releasing the old URLs a second after, but not on a new speed', async () => {
    const page = await openWith([topic('t', { lastPlaybackTime: 4 })])
    await loaded(page)
    const before = await page.evaluate(() => {
      const video = document.querySelector<HTMLVideoElement>('video.orvanta-player')!
      const w = window as unknown as { oldVideo: HTMLVideoElement }
      w.oldVideo = video
      const { useTopicStore } = window.orvantaPlayer
      useTopicStore.getState().updateTopic('t', {
        transcripts: [{ id: 'n', startTime: 0, endTime: 8, text: '新的转写' }],
      })
      return window.orvantaPlayer.urls.map((u) => u.url)
    })
    expect(before).toHaveLength(2)
    const seen = await loaded(page)
    expect(seen.currentTime).toBeCloseTo(4, 1)
    await page.waitForFunction(
      (urls) =>
        urls.every(
          (url) => window.orvantaPlayer.urls.find((u) => u.url === url)?.revoked !== undefined,
        ),
      before,
    )
    const { urls, same } = await page.evaluate(() => {
      const w = window as unknown as { oldVideo: HTMLVideoElement }
      return {
        urls: window.orvantaPlayer.urls,
        same: document.querySelector('video.orvanta-player') === w.oldVideo,
      }
    })
    expect(same).toBe(false)
    // The old element is cleared just before the new one takes its URLs.
    const rebuiltAt = urls.find((u) => !before.includes(u.url))!.created
    for (const url of before) {
      expect(urls.find((u) => u.url === url)!.revoked! - rebuiltAt).toBeGreaterThanOrEqual(950)
    }
    // The new element's two URLs are still live.
    expect(urls.filter((u) => u.revoked === undefined)).toHaveLength(2)

    await page.evaluate(() => {
      const w = window as unknown as { oldVideo: HTMLVideoElement }
      w.oldVideo = document.querySelector<HTMLVideoElement>('video.orvanta-player')!
      window.orvantaPlayer.useTopicStore.getState().updateTopic('t', { playbackRate: 1.5 })
    })
    await page.waitForFunction(
      () => document.querySelector<HTMLVideoElement>('video.orvanta-player')!.playbackRate === 1.5,
    )
    const after = await page.evaluate(() => ({
      same:
        document.querySelector('video.orvanta-player') ===
        (window as unknown as { oldVideo: HTMLVideoElement }).oldVideo,
      label: document
        .querySelector('.plyr__controls [data-plyr="settings"]')
        ?.getAttribute('data-speed-label'),
    }))
    expect(after).toEqual({ same: true, label: '1.5 倍' })
    await page.context().close()
  })
})

describe('the following transcript in Chromium', () => {
  // 160 rows of 0.05 s over the clip: far more than the list shows.
  const dense = (id: string) =>
    topic(id, {
      transcripts: Array.from({ length: CLIP_SECONDS * 20 }, (_, i) => ({
        id: `row-${i}`,
        startTime: i / 20,
        endTime: (i + 1) / 20,
        text: `第 ${i} 行`,
      })),
    })

  /** Moves the video; paused, the player reports every move. */
  const seekTo = (page: Page, seconds: number) =>
    page.evaluate(async (seconds) => {
      const video = document.querySelector<HTMLVideoElement>('video.orvanta-player')!
      const reported = new Promise((done) =>
        video.addEventListener('timeupdate', done, { once: true }),
      )
      video.currentTime = seconds
      await reported
    }, seconds)

  /** What the list shows, once a frame has been drawn. */
  const listState = (page: Page) =>
    page.evaluate(async () => {
      await new Promise(requestAnimationFrame)
      const list = document.querySelector<HTMLElement>('[data-transcript-list]')!
      const box = list.getBoundingClientRect()
      const active = [...list.querySelectorAll<HTMLElement>('[data-active]')]
      const row = active[0]?.getBoundingClientRect()
      return {
        active: active.map((a) => a.dataset.segmentId),
        scrollTop: list.scrollTop,
        // How far the active row's middle is from the list's; null while it is not drawn.
        offCentre: row ? Math.abs(row.top + row.height / 2 - (box.top + box.height / 2)) : null,
        rowHeight: row?.height ?? 0,
      }
    })
  const isCentred = (seen: Awaited<ReturnType<typeof listState>>) =>
    seen.offCentre !== null && seen.offCentre <= seen.rowHeight

  it('highlights the one row at the position and centres it, unless a wheel turn paused it', async () => {
    const page = await openWith([dense('t')])
    await loaded(page)
    const centred = async (seconds: number, row: string) => {
      await seekTo(page, seconds)
      await expect
        .poll(async () => {
          const seen = await listState(page)
          return seen.active.join() === row && isCentred(seen)
        })
        .toBe(true)
    }
    await centred(6.02, 'row-120')
    await centred(2.51, 'row-50')

    const before = (await listState(page)).scrollTop
    const box = (await page.locator('[data-transcript-list]').boundingBox())!
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2)
    const wheeled = Date.now()
    await page.mouse.wheel(0, 200)
    // Once the wheel's scroll has come to rest (it may glide over a few frames).
    const paused = await page.evaluate(
      (before) =>
        new Promise<number>((done) => {
          const list = document.querySelector('[data-transcript-list]')!
          let last = list.scrollTop
          const check = () =>
            requestAnimationFrame(() =>
              requestAnimationFrame(() => {
                if (list.scrollTop !== before && list.scrollTop === last) done(last)
                else {
                  last = list.scrollTop
                  check()
                }
              }),
            )
          check()
        }),
      before,
    )
    // Reading elsewhere: the highlight moves (to a row in view), the list stays.
    await seekTo(page, 2.61)
    await expect.poll(async () => (await listState(page)).active).toEqual(['row-52'])
    expect((await listState(page)).scrollTop).toBe(paused)
    // Following comes back with the next new row once the pause is over, not before.
    let seconds = 1
    await expect
      .poll(
        async () => {
          seconds = seconds === 1 ? 1.5 : 1
          await seekTo(page, seconds)
          return isCentred(await listState(page))
        },
        { timeout: 30_000 },
      )
      .toBe(true)
    expect(Date.now() - wheeled).toBeGreaterThanOrEqual(3000)
    await page.context().close()
  })
})

describe('the image preview in Chromium', () => {
  let page: Page
  beforeAll(async () => {
    page = await openWith([topic('t', { videoFileId: undefined })])
  })
  afterAll(() => page.context().close())

  const show = (width: number, height: number) =>
    page.evaluate(
      async ([width, height]) => {
        const canvas = document.createElement('canvas')
        canvas.width = width!
        canvas.height = height!
        canvas.getContext('2d')!.fillRect(0, 0, width!, height!)
        const url = canvas.toDataURL('image/png')
        window.orvantaPlayer.useAppStore.getState().setPreviewImageUrl(url)
        const img = await new Promise<HTMLImageElement>((resolve) => {
          const poll = () => {
            const found = document.querySelector<HTMLImageElement>('[data-image-preview] img')
            if (found?.src === url && found.complete && found.naturalWidth > 0) resolve(found)
            else requestAnimationFrame(poll)
          }
          poll()
        })
        const box = img.getBoundingClientRect()
        return {
          width: box.width,
          height: box.height,
          x: box.x,
          y: box.y,
          // Drawn into the body after the root, so it stands above the root's panels at one level.
          afterRoot: (() => {
            const preview = img.closest('[data-image-preview]')!
            const root = document.getElementById('root')!
            return (
              preview.parentElement === document.body &&
              !!(root.compareDocumentPosition(preview) & Node.DOCUMENT_POSITION_FOLLOWING)
            )
          })(),
        }
      },
      [width, height],
    )

  it.each([
    [
      'a tall picture to 85 % of the window height',
      400,
      3000,
      (800 * 0.85 * 400) / 3000,
      800 * 0.85,
    ],
    [
      'a wide picture to the frame width',
      4000,
      300,
      1440 * 0.9 - 32,
      ((1440 * 0.9 - 32) * 300) / 4000,
    ],
    ['a small picture at its own size', 120, 80, 120, 80],
  ])('shows %s, keeping its proportions', async (_, width, height, shownWidth, shownHeight) => {
    const shown = await show(width, height)
    expect(shown.width).toBeCloseTo(shownWidth, 0)
    expect(shown.height).toBeCloseTo(shownHeight, 0)
    expect(shown.afterRoot).toBe(true)
    if (width === 120) {
      expect(shown.x + shown.width / 2).toBeCloseTo(720, 0)
      expect(shown.y + shown.height / 2).toBeCloseTo(400, 0)
    }
  })

  it('closes from the backdrop and the close button, not from the picture or frame', async () => {
    const open = () =>
      page.evaluate(() => window.orvantaPlayer.useAppStore.getState().previewImageUrl !== null)
    await show(120, 80)
    await page.click('[data-image-preview] img')
    await page.click('[data-image-preview-frame]', { position: { x: 4, y: 4 } })
    expect(await open()).toBe(true)
    await page.mouse.click(20, 20)
    expect(await open()).toBe(false)
    await show(120, 80)
    await page.click('[data-image-preview] button')
    expect(await open()).toBe(false)
    expect(await page.$('[data-image-preview]')).toBeNull()
  })
})
