// Notes benchmark in the real host: typing into a note of 40 snapshot cards (about 8 MB of HTML)
// beside an empty note, and what one save costs the page thread beside JSON.stringify of that
// topic. Both notes are measured in the same run, rounds alternating their order.
//   xvfb-run -a -s "-screen 0 1600x1000x24" npx jiti bench/notes/run.ts
import { execFileSync } from 'node:child_process'
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { loadavg, tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { readLibrary, readLibraryText, seedLibrary } from '../../tests/e2e/harness/storedLibrary'
import { makeTopic } from '../../web/testing/testTopic'

const rounds = Number(process.env.BENCH_ROUNDS ?? 5)
const keysPerRound = Number(process.env.BENCH_KEYS ?? 20)
const cards = 40
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))
const line = (text: string) => process.stdout.write(`${text}\n`)

const binary = resolve(process.env.ORVANTA_BINARY ?? 'build/orvanta-automation')
if (!existsSync(binary)) throw new Error(`no host binary at ${binary} (make host)`)
if (!process.env.DISPLAY) throw new Error('no display: run under xvfb-run -a')
process.env.ORVANTA_BINARY = binary
const { HostSession } = await import('../../tests/e2e/harness/host')
const { windowsNamed, xdotool } = await import('../../tests/e2e/harness/desktop')

const loadNow = () =>
  loadavg()
    .map((l) => l.toFixed(2))
    .join(' ')
const loadBefore = loadNow()

const work = mkdtempSync(join(tmpdir(), 'orvanta-notes-bench-'))

// Noisy 960 × 540 frames, as large as real captured lecture frames.
execFileSync('ffmpeg', [
  ...['-hide_banner', '-loglevel', 'error', '-y'],
  ...['-f', 'lavfi', '-i', 'testsrc2=size=960x540:rate=1,noise=alls=8:allf=t'],
  ...['-frames:v', String(cards), '-q:v', '4', join(work, 'frame%02d.jpg')],
])
const frame = (i: number) =>
  `data:image/jpeg;base64,${readFileSync(join(work, `frame${String(i + 1).padStart(2, '0')}.jpg`)).toString('base64')}`
const card = (i: number) => {
  const label = `${String(Math.floor(i / 2)).padStart(2, '0')}:${String((i * 30) % 60).padStart(2, '0')}`
  const image = frame(i)
  return (
    `<p>第 ${i + 1} 段：矩阵的秩与线性无关 <span data-type="timestampTag" data-seconds="${i * 30}" data-time-label="${label}"></span></p>` +
    `<div data-type="snapshotCard" data-seconds="${i * 30}" data-time-label="${label}" data-image-src="${image}"><img src="${image}"></div>`
  )
}
const bigNotes = Array.from({ length: cards }, (_, i) => card(i)).join('') + '<p>end</p>'

const host = await HostSession.start()
const page = <T>(script: string, ...args: unknown[]) => host.session.execute<T>(script, ...args)

async function until(what: string, probe: () => Promise<boolean>, ms = 60_000) {
  const end = Date.now() + ms
  while (!(await probe().catch(() => false))) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
    await sleep(20)
  }
}

async function click(selector: string) {
  const [window] = await windowsNamed('Orvanta')
  if (!window) throw new Error('no host window')
  const origin = Object.fromEntries(
    (await xdotool('getwindowgeometry', '--shell', window)).split('\n').map((l) => l.split('=')),
  )
  const [x, y] = await page<[number, number]>(
    `const element = document.querySelector(arguments[0])
     element.scrollIntoView({ block: 'center' })
     const r = element.getBoundingClientRect()
     return [r.x + r.width / 2, r.y + Math.min(r.height / 2, 10)]`,
    selector,
  )
  await xdotool('windowfocus', '--sync', window).catch(() => undefined)
  await xdotool(
    'mousemove',
    '--sync',
    String(Math.round(Number(origin.X) + x)),
    String(Math.round(Number(origin.Y) + y)),
  )
  await xdotool('click', '1')
}

// In the page: keystroke-to-frame latency (from the key event's time stamp to the first animation
// frame after the editor's DOM changed) and the longest stall of the page thread, probed by a
// message-channel loop, from the last key until after the save.
const installProbe = `
  const editor = document.querySelector('.ProseMirror')
  const state = { keyAt: [], latencies: [], gaps: [], probing: false }
  window.__notesBench = state
  editor.addEventListener('keydown', (e) => state.keyAt.push(e.timeStamp), true)
  new MutationObserver(() => {
    const at = state.keyAt.shift()
    if (at === undefined) return
    requestAnimationFrame(() => state.latencies.push(performance.now() - at))
  }).observe(editor, { subtree: true, childList: true, characterData: true })
`
const probeStalls = (ms: number) =>
  host.session.run<number>(
    `(ms) => new Promise((done) => {
       const channel = new MessageChannel()
       let last = performance.now(), worst = 0
       const end = last + ms
       channel.port1.onmessage = () => {
         const now = performance.now()
         worst = Math.max(worst, now - last)
         last = now
         if (now < end) channel.port2.postMessage(0)
         else done(worst)
       }
       channel.port2.postMessage(0)
     })`,
    ms,
  )

type Reading = {
  latencyMs: number
  saveStallMs: number
  idleStallMs: number
  /** The note was opened for this round (the one before measured the other note). */
  opened: boolean
}

// The note on screen: the library opens on the empty one.
let shown = 'empty'

async function measure(topicId: string): Promise<Reading> {
  const opened = shown !== topicId
  shown = topicId
  await click(`[data-topic-id="${topicId}"]`)
  const figures = topicId === 'big' ? cards : 0
  await until('the note loaded', () =>
    page<boolean>(
      `return document.querySelectorAll('.ProseMirror figure').length === ${figures} &&
         document.querySelector('.ProseMirror').innerText.includes(arguments[0])`,
      topicId === 'big' ? 'end' : '',
    ),
  )
  // Let the images decode before typing starts.
  await sleep(700)
  await page(installProbe)
  await click('.ProseMirror > p:last-of-type')
  await xdotool('key', 'ctrl+End')
  await xdotool('type', '--delay', '60', 'x'.repeat(keysPerRound))
  await until(
    'every key drawn',
    () => page<boolean>(`return window.__notesBench.latencies.length >= ${keysPerRound}`),
    20_000,
  ).catch(async (error: unknown) => {
    line(
      JSON.stringify(
        await page(
          'const s = window.__notesBench; return [s.keyAt.length, s.latencies.length, document.activeElement?.className, document.querySelector(".ProseMirror").innerText.slice(-40)]',
        ),
      ),
    )
    throw error
  })
  // The save runs 500 ms after the last key: its stall is the worst one in this window.
  const saveStallMs = await probeStalls(1200)
  const idleStallMs = await probeStalls(600)
  const latencies = await page<number[]>('return window.__notesBench.latencies')
  return { latencyMs: median(latencies), saveStallMs, idleStallMs, opened }
}

function median(values: number[]) {
  const sorted = [...values].sort((a, b) => a - b)
  return sorted[Math.floor(sorted.length / 2)] ?? Number.NaN
}
const spread = (values: number[]) => {
  const sorted = [...values].sort((a, b) => a - b)
  return `min ${sorted[0]?.toFixed(1)} / median ${median(values).toFixed(1)} / max ${sorted.at(-1)?.toFixed(1)}`
}

try {
  await until('the page', () => page<boolean>('return !!window.__ORVANTA_STORAGE__'))
  const topics = [
    makeTopic({ id: 'empty', title: '空笔记', notes: '<p></p>' }),
    makeTopic({ id: 'big', title: '40 张截图', notes: bigNotes }),
  ]
  await seedLibrary(host, { state: { topics, activeTopicId: 'empty' }, version: 6 })
  await page('location.reload()')
  await sleep(300)
  await host.waitForPage()
  await until('the editor', () => page<boolean>('return !!document.querySelector(".ProseMirror")'))

  if (process.env.BENCH_PROBE) {
    await click('[data-topic-id="big"]')
    shown = 'big'
    await sleep(3000)
    const library = await readLibraryText(host)
    line(
      JSON.stringify(
        await page(
          `
          const editor = document.querySelector('.ProseMirror').editor
          const time = (f) => { const s = performance.now(); const v = f(); return [performance.now() - s, v] }
          const [html, text] = time(() => editor.getHTML())
          const [parse, obj] = time(() => JSON.parse(arguments[0]))
          const [str, out] = time(() => JSON.stringify(obj))
          const key = 'orvanta-bench-probe'
          const [set] = time(() => window.__ORVANTA_STORAGE__.setItem(key, out))
          window.__ORVANTA_STORAGE__.removeItem(key)
          const [json] = time(() => editor.getJSON())
          // The editor builds the notes block by block, each block a string of its own (made anew
          // here, not cut out of one text). Joined with +, the engine must first make them one
          // text; against a text already in one piece, and the blocks handed over as they are.
          const notes = obj.state.topics.find((t) => t.id === 'big').notes
          const utf8 = new TextEncoder(), own = new TextDecoder()
          const blocks = notes.split('<p>').map((b, i) => own.decode(utf8.encode((i ? '<p>' : '') + b)))
          const joined = (end) => blocks.reduce((all, b) => all + b, '') + end
          const pieces = joined('a')
          const [setPieces] = time(() => window.__ORVANTA_STORAGE__.setItem(key, pieces))
          const flat = joined('b')
          flat.charCodeAt(flat.length - 1)
          const [setFlat] = time(() => window.__ORVANTA_STORAGE__.setItem(key, flat))
          const [setItemPieces] = time(() => window.__ORVANTA_STORAGE__.setItemPieces(key, [...blocks, 'c']))
          window.__ORVANTA_STORAGE__.removeItem(key)
          return { html, parse, str, set, json, setPieces, setFlat, setItemPieces, len: text.length }`,
          library,
        ),
      ),
    )
  }

  const empty: Reading[] = []
  const big: Reading[] = []
  for (let round = 0; round < rounds; round++) {
    const order = round % 2 === 0 ? (['empty', 'big'] as const) : (['big', 'empty'] as const)
    for (const id of order) (id === 'big' ? big : empty).push(await measure(id))
  }
  const stored = await readLibrary<{ state: { topics: { id: string; notes: string }[] } }>(host)
  const bigTopic = stored?.state.topics.find((t) => t.id === 'big')
  const notesBytes = bigTopic?.notes.length ?? 0
  // The reference: serialising that one topic record on the same page thread.
  const stringifyMs = await host.session.run<number[]>(
    `(n, topic) => {
       const times = []
       for (let i = 0; i < n; i++) {
         const start = performance.now()
         JSON.stringify(topic)
         times.push(performance.now() - start)
       }
       return times
     }`,
    rounds,
    bigTopic,
  )

  const ratios = big.map((reading, i) => reading.latencyMs / (empty[i]?.latencyMs ?? Number.NaN))
  const saveRatios = big.map((reading, i) => reading.saveStallMs / (stringifyMs[i] ?? Number.NaN))
  line(
    `notes benchmark, real host, ${rounds} rounds × ${keysPerRound} keys, load before ${loadBefore}, after ${loadNow()}`,
  )
  line(`big note: ${cards} cards, ${(notesBytes / 1e6).toFixed(1)} MB of notes HTML`)
  line(`keystroke to frame, empty note (ms):   ${spread(empty.map((r) => r.latencyMs))}`)
  line(`keystroke to frame, 40-card note (ms): ${spread(big.map((r) => r.latencyMs))}`)
  line(`  ratio 40-card / empty:               ${spread(ratios)}  (goal ≤ 1.2)`)
  // Rounds alternate the order, so each note is typed into both just after it opened and when it
  // had stayed open through the round before: tells the typing itself from the opening's drawing.
  const when = (readings: Reading[], opened: boolean) =>
    spread(readings.filter((r) => r.opened === opened).map((r) => r.latencyMs))
  line(`  40-card note just opened (ms):       ${when(big, true)}`)
  line(`  40-card note open before (ms):       ${when(big, false)}`)
  line(`  empty note just opened (ms):         ${when(empty, true)}`)
  line(`  empty note open before (ms):         ${when(empty, false)}`)
  line(
    `save stall, 40-card note (ms):         ${spread(big.map((r) => r.saveStallMs))}  (goal < 50)`,
  )
  line(`save stall, empty note (ms):           ${spread(empty.map((r) => r.saveStallMs))}`)
  line(`idle stall, same probe (ms):           ${spread(big.map((r) => r.idleStallMs))}`)
  line(`JSON.stringify of that topic (ms):     ${spread(stringifyMs)}`)
  line(`  ratio save / stringify:              ${spread(saveRatios)}`)
  const typingOk = median(ratios) <= 1.2
  const saveOk = median(big.map((r) => r.saveStallMs)) < 50
  line(`typing goal ${typingOk ? 'met' : 'MISSED'}, save goal ${saveOk ? 'met' : 'MISSED'}`)
  process.exitCode = typingOk && saveOk ? 0 : 1
} finally {
  await host.stop()
  rmSync(work, { recursive: true, force: true })
}
