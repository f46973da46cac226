// Transcript benchmark in the real host: a lecture of 5,000 Chinese segments beside one of 50, in
// the same run and the same library, rounds alternating which comes first. What one position
// report costs the page thread, a storing report beside a speed change (the same topic write from
// the same player), and the dropped frames while the list is wheel-scrolled and then follows.
//   xvfb-run -a -s "-screen 0 1600x1000x24" npx jiti bench/transcript/run.ts
import { execFileSync } from 'node:child_process'
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { makeTopic } from '../../web/testing/testTopic'
import type { TranscriptSegment } from '../../web/store/types'
import { loadAverage, median, spread } from '../common/proc'

const rounds = Number(process.env.BENCH_ROUNDS ?? 5)
const reports = Number(process.env.BENCH_REPORTS ?? 30)
const sizes = { big: 5000, small: 50 } as const
type Size = keyof typeof sizes
// Rows change twice a second while playing, so following has work to do.
const segmentSeconds = 0.5
// A rAF interval this long means at least one frame was missed at 60 Hz.
const droppedFrameMs = 25
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))
const line = (text: string) => process.stdout.write(`${text}\n`)

const binary = resolve(process.env.ORVANTA_BINARY ?? 'build/orvanta-automation')
if (!existsSync(binary)) throw new Error(`no host binary at ${binary} (make host)`)
if (!process.env.DISPLAY) throw new Error('no display: run under xvfb-run -a')
process.env.ORVANTA_BINARY = binary
const { HostSession } = await import('../../tests/e2e/harness/host')
const { windowsNamed, xdotool } = await import('../../tests/e2e/harness/desktop')

const work = mkdtempSync(join(tmpdir(), 'orvanta-transcript-bench-'))
const clip = join(work, 'lecture.mp4')
execFileSync('ffmpeg', [
  ...['-hide_banner', '-loglevel', 'error', '-y'],
  ...['-f', 'lavfi', '-i', 'testsrc=size=640x360:rate=25:duration=30'],
  ...['-f', 'lavfi', '-i', 'sine=frequency=330:duration=30'],
  ...['-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', clip],
])

const phrases = [
  '同学们好，今天我们继续讨论傅里叶变换',
  '先回顾一下上节课的卷积定理，它把时域的卷积变成频域的乘积',
  '这里要注意采样频率必须大于信号最高频率的两倍',
  '我们来看黑板上的这个例子',
  '如果把窗口函数换成汉宁窗，旁瓣会明显降低，但主瓣会变宽一些，这是一个取舍',
]
const segments = (count: number): TranscriptSegment[] =>
  Array.from({ length: count }, (_, i) => ({
    id: `s${i + 1}`,
    startTime: i * segmentSeconds,
    endTime: (i + 1) * segmentSeconds,
    text: `${phrases[i % phrases.length]}（第 ${i + 1} 句）。`,
  }))

const host = await HostSession.start()
const page = <T>(script: string, ...args: unknown[]) => host.session.execute<T>(script, ...args)

async function until(what: string, probe: () => Promise<boolean>, ms = 60_000) {
  const end = Date.now() + ms
  while (!(await probe().catch(() => false))) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
    await sleep(20)
  }
}

async function storeVideos(keys: string[]) {
  await host.session.run(
    `async (base64, keys) => {
       const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))
       const blob = new Blob([bytes], { type: 'video/mp4' })
       const db = await new Promise((resolve, reject) => {
         const open = indexedDB.open('orvanta-media-storage', 1)
         open.onupgradeneeded = () => {
           for (const name of ['videos', 'audios'])
             if (!open.result.objectStoreNames.contains(name)) open.result.createObjectStore(name)
         }
         open.onsuccess = () => resolve(open.result)
         open.onerror = () => reject(open.error)
       })
       await new Promise((resolve, reject) => {
         const tx = db.transaction('videos', 'readwrite')
         for (const key of keys) tx.objectStore('videos').put(blob, key)
         tx.oncomplete = resolve
         tx.onerror = () => reject(tx.error)
       })
       db.close()
     }`,
    readFileSync(clip).toString('base64'),
    keys,
  )
}

// Each round opens its own pair of lectures (see measureFrames).
const lectureId = (size: Size, round: number) => `${size}-${round}`

async function show(id: string) {
  // The sidebar's list is virtualised: scroll it (around, from the top again) until the row is drawn.
  await until(`the row of ${id}`, () =>
    page<boolean>(
      `const row = document.querySelector('[data-sidebar] [data-topic-id="${id}"]')
       if (row) return true
       const list = document.querySelector('[data-sidebar] [data-topic-id]')?.closest('.overflow-y-auto')
       if (list) list.scrollTop = list.scrollTop + list.clientHeight >= list.scrollHeight - 1
         ? 0 : list.scrollTop + list.clientHeight / 2
       return false`,
    ),
  )
  await page(`document.querySelector('[data-sidebar] [data-topic-id="${id}"]').click()`)
  await until(`the lecture ${id}`, () =>
    page<boolean>(
      `const video = document.querySelector('video.orvanta-player')
       return !!video && video.dataset.topicId === arguments[0] && video.readyState >= 1 &&
         !!document.querySelector('[data-transcript-list] [data-segment-id]')`,
      id,
    ),
  )
}

// The element answers the position and speed the benchmark sets, so that each dispatched event
// is a report the player handles as if the video had moved; the events' work is what is timed:
// the player's handlers, React's render and commit, and the style and layout they leave behind.
const fake = `const video = document.querySelector('video.orvanta-player')
  if (!video.__benchFaked) {
    video.__benchFaked = true
    window.__benchT = 0
    window.__benchRate = video.playbackRate
    Object.defineProperty(video, 'currentTime', { configurable: true,
      get: () => window.__benchT, set: (v) => { window.__benchT = v } })
    Object.defineProperty(video, 'playbackRate', { configurable: true,
      get: () => window.__benchRate, set: (v) => { window.__benchRate = v } })
  }`
const unfake = `const video = document.querySelector('video.orvanta-player')
  delete video.currentTime; delete video.playbackRate; delete video.__benchFaked`

// The page's clock is coarse (1 ms in the web view): a batch of events is timed as a whole, each
// run to its end (a message posted after React's own task, then forced style and layout) before
// the next, less the same loop without the events. The message is a same-window one: WebKitGTK
// carries a MessageChannel's through the network process, at a cost that grows with the ports
// a page has made, which one channel per report made drift over a run. Beside the whole, the
// loop sums the report's script (the event, its handlers and the microtasks they queue: React's
// commit of the rows, the list's scroll) and the style and layout that then remain.
type Timed = { ms: number; scriptMs: number; layoutMs: number }
const timedEvents = (type: 'timeupdate' | 'ratechange', values: number[]) =>
  host.session.executeAsync<Timed>(
    `const done = arguments[arguments.length - 1]
     const [type, values] = [arguments[0], arguments[1]]
     ${fake}
     if (!window.__benchSettleHeard) {
       window.__benchSettleHeard = true
       addEventListener('message', (event) => {
         if (event.data !== '__benchSettle' || !window.__benchSettled) return
         void document.body.offsetHeight
         const settled = window.__benchSettled
         window.__benchSettled = null
         settled()
       })
     }
     const settle = () => new Promise((resolve) => {
       window.__benchSettled = resolve
       postMessage('__benchSettle', '*')
     })
     const run = async (dispatch) => {
       let [script, layout] = [0, 0]
       const start = performance.now()
       for (const value of values) {
         const before = performance.now()
         if (dispatch) {
           if (type === 'timeupdate') window.__benchT = value
           else window.__benchRate = value
           video.dispatchEvent(new Event(type))
         }
         for (let turn = 0; turn < 4; turn++) await Promise.resolve()
         const scripted = performance.now()
         void document.body.offsetHeight
         const laidOut = performance.now()
         script += scripted - before
         layout += laidOut - scripted
         await settle()
       }
       return { ms: performance.now() - start, script, layout }
     }
     run(false).then((idle) => run(true).then((busy) => done({
       ms: (busy.ms - idle.ms) / values.length,
       scriptMs: (busy.script - idle.script) / values.length,
       layoutMs: (busy.layout - idle.layout) / values.length,
     })))`,
    type,
    values,
  )

// BENCH_FRAMES=0 leaves out the dropped-frames step (it plays the video through the player).
const withFrames = process.env.BENCH_FRAMES !== '0'

// BENCH_PARTS=1 splits a report's cost: its script and the layout after it, the same reports
// with the list's following suspended (the rows change, the list does not scroll), and reports
// that stay on one row.
const withParts = process.env.BENCH_PARTS === '1'

type Reading = {
  reportMs: number
  storingMs: number
  speedMs: number
  dropped: number
  unfollowedMs: number
  sameRowMs: number
  scriptMs: number
  layoutMs: number
}

async function measureReports(): Promise<Omit<Reading, 'dropped'>> {
  // One storing report first: the position is remembered at 10 s.
  await timedEvents('timeupdate', [10])
  const series = (f: (i: number) => number) => Array.from({ length: reports }, (_, i) => f(i))
  // Within 2 s of the remembered second: only the highlight and the list move.
  const report = await timedEvents(
    'timeupdate',
    series((i) => 10 + (i % 6) * 0.3),
  )
  // 10 s away from the remembered second each time: every report writes the topic.
  const { ms: storingMs } = await timedEvents(
    'timeupdate',
    series((i) => (i % 2 === 0 ? 20 : 10)),
  )
  const { ms: speedMs } = await timedEvents(
    'ratechange',
    series((i) => (i % 2 === 0 ? 1.25 : 1.5)),
  )
  let [unfollowedMs, sameRowMs] = [0, 0]
  if (withParts) {
    // Back within 2 s of the remembered second, then the parts.
    await timedEvents('timeupdate', [10])
    // 10.0 and 10.3 lie in one half-second segment: a report with no new active row.
    ;({ ms: sameRowMs } = await timedEvents(
      'timeupdate',
      series((i) => (i % 2 === 0 ? 10 : 10.3)),
    ))
    // A wheel turn suspends the following for 3 s, longer than the batch takes.
    await page(
      `document.querySelector('[data-transcript-list]').dispatchEvent(new WheelEvent('wheel', { bubbles: true, deltaY: 1 }))`,
    )
    ;({ ms: unfollowedMs } = await timedEvents(
      'timeupdate',
      series((i) => 10 + (i % 6) * 0.3),
    ))
    await sleep(3200)
  }
  await page(unfake)
  return {
    reportMs: report.ms,
    scriptMs: report.scriptMs,
    layoutMs: report.layoutMs,
    storingMs,
    speedMs,
    unfollowedMs,
    sameRowMs,
  }
}

async function clickElement(selector: string) {
  const { base, id } = host.session
  const call = async (path: string, body: unknown) => {
    const response = await fetch(`${base}/session/${id}${path}`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify(body),
    })
    return ((await response.json()) as { value: Record<string, string> }).value
  }
  const element = await call('/element', { using: 'css selector', value: selector })
  const clicked = await call(`/element/${Object.values(element)[0]}/click`, {})
  if (clicked && 'error' in clicked) throw new Error(`clicking ${selector}: ${clicked.message}`)
}

async function listCentre(): Promise<[number, number]> {
  const [window] = await windowsNamed('Orvanta')
  if (!window) throw new Error('no host window')
  const origin = Object.fromEntries(
    (await xdotool('getwindowgeometry', '--shell', window)).split('\n').map((l) => l.split('=')),
  )
  const [x, y] = await page<[number, number]>(
    `const r = document.querySelector('[data-transcript-list]').getBoundingClientRect()
     return [r.x + r.width / 2, r.y + r.height / 2]`,
  )
  await xdotool('windowfocus', '--sync', window).catch(() => undefined)
  return [Math.round(Number(origin.X) + x), Math.round(Number(origin.Y) + y)]
}

// Plays from 0 while real wheel turns scroll the list for about 2 s, then follows for 3.5 s past
// the suspension; counts the animation-frame intervals that missed a frame.
async function measureFrames(): Promise<number> {
  const [x, y] = await listCentre()
  // From 0 without a seek: each round opens lectures never opened before, since in WebKitGTK a
  // seek after the element's first one (the resume seek of a lecture opened again) can leave it
  // stuck, playing with its time standing still.
  await until('the lecture at 0', () =>
    page<boolean>(
      `const video = document.querySelector('video.orvanta-player')
       return video.readyState >= 1 && !video.seeking && video.currentTime === 0`,
    ),
  )
  await page(
    `window.__benchFrames = []
     let last = performance.now()
     const tick = (now) => {
       window.__benchFrames.push(now - last)
       last = now
       if (window.__benchFrames.length < 100000 && !window.__benchStop) requestAnimationFrame(tick)
     }
     window.__benchStop = false
     requestAnimationFrame(tick)`,
  )
  // As the user starts it: through the kit's control.
  await clickElement('.plyr__controls [data-plyr="play"]')
  await until('playing', () =>
    page<boolean>(`return document.querySelector('video.orvanta-player').currentTime > 0.2`),
  ).catch(async (error: unknown) => {
    const state = await page<string>(
      `const v = document.querySelector('video.orvanta-player')
       return JSON.stringify({ time: v.currentTime, paused: v.paused, readyState: v.readyState,
         seeking: v.seeking, error: v.error?.message ?? null })`,
    ).catch(() => 'unknown')
    throw new Error(`${error instanceof Error ? error.message : String(error)}: ${state}`)
  })
  await xdotool('mousemove', '--sync', String(x), String(y))
  await xdotool('click', '--repeat', '20', '--delay', '100', '5')
  await sleep(3000 + 3500)
  const intervals = await page<number[]>(
    `window.__benchStop = true
     document.querySelector('video.orvanta-player').pause()
     return window.__benchFrames.slice(1)`,
  )
  return intervals.filter((ms) => ms > droppedFrameMs).length
}

try {
  await until('the page', () => page<boolean>('return !!window.__ORVANTA_STORAGE__'))
  await storeVideos(['video:big', 'video:small'])
  const topics = Array.from({ length: rounds }, (_, round) =>
    (Object.keys(sizes) as Size[]).map((size) =>
      makeTopic({
        id: lectureId(size, round),
        title: `${sizes[size]} 句 (${round + 1})`,
        videoFileId: `video:${size}`,
        transcripts: segments(sizes[size]),
      }),
    ),
  ).flat()
  await page(
    `window.__ORVANTA_STORAGE__.setItem('orvanta-topic-storage', arguments[0]); location.reload()`,
    JSON.stringify({ state: { topics, activeTopicId: null }, version: 6 }),
  )
  await sleep(300)
  await host.waitForPage()

  const readings: Record<Size, Reading[]> = { big: [], small: [] }
  for (let round = 0; round < rounds; round++) {
    const order: Size[] = round % 2 === 0 ? ['big', 'small'] : ['small', 'big']
    for (const size of order) {
      await show(lectureId(size, round))
      const costs = await measureReports()
      const dropped = withFrames ? await measureFrames() : 0
      readings[size].push({ ...costs, dropped })
    }
  }

  const ms = (v: number) => `${v.toFixed(2)} ms`
  const x = (v: number) => `${v.toFixed(2)}×`
  const of = (size: Size, key: keyof Reading) => readings[size].map((r) => r[key])
  const perRound = (f: (i: number) => number) => readings.big.map((_, i) => f(i))
  const reportRatio = perRound((i) => readings.big[i]!.reportMs / readings.small[i]!.reportMs)
  const storingRatio = perRound((i) => readings.big[i]!.storingMs / readings.big[i]!.speedMs)
  const dropped = (size: Size) => of(size, 'dropped').reduce((a, b) => a + b, 0)

  line(`transcript benchmark, ${rounds} rounds of ${reports} reports, min / median / max`)
  line(`load average ${loadAverage()}`)
  for (const size of ['big', 'small'] as const) {
    line(`${sizes[size]} segments:`)
    line(`  position report        ${spread(of(size, 'reportMs'), ms)}`)
    line(`  storing report         ${spread(of(size, 'storingMs'), ms)}`)
    line(`  speed change (write)   ${spread(of(size, 'speedMs'), ms)}`)
    line(`  dropped frames / round ${spread(of(size, 'dropped'), String)}`)
    if (withParts) {
      line(`  report's script        ${spread(of(size, 'scriptMs'), ms)}`)
      line(`  report's layout after  ${spread(of(size, 'layoutMs'), ms)}`)
      line(`  report, not following  ${spread(of(size, 'unfollowedMs'), ms)}`)
      line(`  report, same row       ${spread(of(size, 'sameRowMs'), ms)}`)
    }
  }
  line(`report, 5000 / 50        ${spread(reportRatio, x)}`)
  line(`storing / speed, 5000    ${spread(storingRatio, x)}`)
  line(
    withFrames
      ? `dropped frames in all    5000: ${dropped('big')}, 50: ${dropped('small')}`
      : 'dropped frames: not measured (BENCH_FRAMES=0)',
  )

  const misses = [
    median(of('big', 'reportMs')) >= 2 && 'a report at 5000 segments takes 2 ms or more',
    median(reportRatio) > 2 && 'a report at 5000 segments costs more than twice one at 50',
    median(storingRatio) > 1.5 && 'a storing report costs more than 1.5× the topic write',
    dropped('big') > dropped('small') && 'more dropped frames at 5000 segments than at 50',
  ].filter(Boolean)
  for (const miss of misses) line(`MISSED: ${miss}`)
  process.exitCode = misses.length > 0 ? 1 : 0
} finally {
  await host.stop()
  rmSync(work, { recursive: true, force: true })
}
process.exit()
