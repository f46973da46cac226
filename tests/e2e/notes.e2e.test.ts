// The notes in the real host: typed with real keys, kept across restarts and an abrupt close,
// frames from a real 1920 × 1080 video, the damaged-notes lock with its native confirmation, and a
// note written by the model through the host's stream relay (loopback model fake).
import { execFile, execFileSync } from 'node:child_process'
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { createServer, type Server } from 'node:http'
import type { AddressInfo } from 'node:net'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { promisify } from 'node:util'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { smartNoteSystemPrompt } from '../../web/course/smartNotePrompt'
import { makeTopic } from '../../web/testing/testTopic'
import { startLlmFake, type LlmFake } from '../fakes/llmFake'
import { answerDialog, movePointer, windowsNamed, xdotool } from './harness/desktop'
import { hostBinary, HostSession } from './harness/host'
import { readLibrary, seedLibrary } from './harness/storedLibrary'

const run = promisify(execFile)
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))
const closeWindowBinary = resolve(
  process.env.ORVANTA_CLOSE_WINDOW ?? resolve(hostBinary, '../orvanta_close_window'),
)
const TITLE = 'Orvanta'
const results = resolve('test-results')

let work: string
let dataDir: string
let model: LlmFake
let host: HostSession
let video: string

async function until<T>(what: string, probe: () => Promise<T | undefined | false>, ms = 60_000) {
  const end = Date.now() + ms
  for (;;) {
    const value = await probe().catch(() => undefined)
    if (value) return value
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
    await sleep(50)
  }
}

const page = <T>(script: string, ...args: unknown[]) => host.session.execute<T>(script, ...args)

async function startHost() {
  host = await HostSession.start({ dataDir, env: { ORVANTA_LLM_CHAT_ORIGIN: model.origin } })
  await until('the notes editor', () =>
    page<boolean>('return !!document.querySelector(".ProseMirror")'),
  )
}

type StoredTopic = { id: string; notes: string | null }
async function storedTopics(): Promise<StoredTopic[]> {
  return (await readLibrary<{ state: { topics: StoredTopic[] } }>(host))?.state.topics ?? []
}
const storedNotes = async (id: string) => (await storedTopics()).find((t) => t.id === id)?.notes

const editorHtml = () => page<string>('return document.querySelector(".ProseMirror").innerHTML')

// The web view fills the host's window, so page coordinates plus the window's origin are screen
// coordinates for real pointer events.
async function click(selector: string, atStart = false) {
  const [window] = await windowsNamed(TITLE)
  if (!window) throw new Error('no host window')
  const geometry = await xdotool('getwindowgeometry', '--shell', window)
  const origin = Object.fromEntries(geometry.split('\n').map((line) => line.split('=')))
  const point = await until(`${selector} on screen`, () =>
    page<[number, number] | null>(
      `const element = document.querySelector(arguments[0])
       if (!element) return null
       element.scrollIntoView({ block: 'center' })
       const r = element.getBoundingClientRect()
       return [arguments[1] ? r.x + 3 : r.x + r.width / 2, r.y + r.height / 2]`,
      selector,
      atStart,
    ),
  )
  await xdotool('windowfocus', '--sync', window).catch(() => undefined)
  await movePointer(Number(origin.X) + point[0], Number(origin.Y) + point[1])
  await xdotool('click', '1')
}

const typeKeys = (text: string) => xdotool('type', '--delay', '20', text)

const editorFocused = () =>
  page<boolean>('return document.activeElement?.classList.contains("ProseMirror")')

/** Puts the caret at the end of the notes, so that typing appends. */
async function focusEnd() {
  // Under Xvfb a click right after another one elsewhere is now and then not taken as a press
  // in the view; it is repeated until the editor has the focus.
  for (let attempt = 0; !(await editorFocused()); attempt++) {
    if (attempt === 5) throw new Error('the editor never took the focus')
    // At the line's start: its middle may be a chip, whose clicks seek instead.
    await click('.ProseMirror > p:first-child', true)
    await until('the editor focused', editorFocused, 3000).catch(() => undefined)
  }
  await xdotool('key', 'ctrl+End')
}

async function clickButton(label: string) {
  await page(
    `const found = [...document.querySelectorAll('button')].find(
       (b) => b.title === arguments[0] || b.textContent.trim() === arguments[0])
     if (!found) throw new Error('no button ' + arguments[0])
     document.querySelectorAll('[data-e2e-target]').forEach((e) => e.removeAttribute('data-e2e-target'))
     found.setAttribute('data-e2e-target', '')`,
    label,
  )
  await click('[data-e2e-target]')
}

// The seeded topics have no stored video, so no player is on the page: this element stands in for
// the player's, found the same way (its class).
async function mountVideo(seconds: number) {
  await host.session.run(
    `async (b64, seconds) => {
       document.querySelector('video[data-e2e-video]')?.remove()
       if (document.querySelector('video.orvanta-player')) throw new Error('a player is on the page')
       const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))
       const video = document.createElement('video')
       video.className = 'orvanta-player'
       video.dataset.e2eVideo = ''
       video.muted = true
       video.style.cssText = 'position: fixed; left: 0; bottom: 0; width: 96px'
       const loaded = new Promise((ok, fail) => {
         video.onloadeddata = ok
         video.onerror = () => fail(new Error('the test video did not load'))
       })
       video.src = URL.createObjectURL(new Blob([bytes], { type: 'video/mp4' }))
       document.body.append(video)
       await loaded
       const seeked = new Promise((ok) => (video.onseeked = ok))
       video.currentTime = seconds
       await seeked
     }`,
    readFileSync(video).toString('base64'),
    seconds,
  )
}

const segments = Array.from({ length: 60 }, (_, i) => ({
  id: `s${i}`,
  startTime: i * 2,
  endTime: i * 2 + 2,
  text: `第${i}句`,
}))

async function seed(topics: ReturnType<typeof makeTopic>[], active: string) {
  await seedLibrary(host, { state: { topics, activeTopicId: active }, version: 6 })
  await host.reloadWith('location.reload()')
  await until('the notes editor', () =>
    page<boolean>('return !!document.querySelector(".ProseMirror")'),
  )
}

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), 'orvanta-notes-'))
  dataDir = join(work, 'profile')
  video = join(work, 'lecture.mp4')
  execFileSync('ffmpeg', [
    ...['-hide_banner', '-loglevel', 'error', '-y'],
    ...['-f', 'lavfi', '-i', 'testsrc=size=1920x1080:rate=5:duration=8'],
    ...['-c:v', 'libx264', '-preset', 'ultrafast', '-crf', '40', '-pix_fmt', 'yuv420p', video],
  ])
  model = await startLlmFake()
  await startHost()
  await seed(
    [
      makeTopic({ id: 'a', title: '第一讲', notes: '<p>start</p>', transcripts: segments }),
      makeTopic({ id: 'b', title: '第二讲', notes: '<p>second topic</p>' }),
      makeTopic({ id: 'c', title: '第三讲', notes: 'DIRTY' }),
    ],
    'a',
  )
})

afterAll(async () => {
  await host?.stop({ keepData: true })
  await model?.close()
  rmSync(work, { recursive: true, force: true })
})

describe('notes in the real host', () => {
  it('keeps typed text and a chip across a restart, with nothing to undo after it', async () => {
    await mountVideo(3)
    await focusEnd()
    await typeKeys(' hello notes')
    await until('the typed text', async () => (await editorHtml()).includes('hello notes'))
    await clickButton('插入时间戳')
    await until('the text and chip saved', async () => {
      const notes = await storedNotes('a')
      return notes?.includes('hello notes') && notes.includes('data-seconds="3"')
    })
    await host.stop({ keepData: true })
    await startHost()
    const html = await editorHtml()
    expect(html).toContain('start hello notes')
    expect(html).toContain('[00:03]')
    expect(
      await page<boolean>('return document.querySelector(\'button[title="撤销"]\').disabled'),
    ).toBe(true)
  })

  it('a chip seeks the video', async () => {
    await mountVideo(6)
    await click('.ProseMirror button.note-timestamp-chip')
    await until('the video at 3 s', () =>
      page<boolean>(
        'return Math.abs(document.querySelector("video.orvanta-player").currentTime - 3) < 0.01',
      ),
    )
  })

  it('writes a change typed right before a switch to the first topic only', async () => {
    await focusEnd()
    await typeKeys(' quick')
    // Keys and clicks reach the page on separate roads: the text is in first, then at once the
    // switch, which must write it to this topic whether or not its timer has fired by then.
    await until('the typed text', async () => (await editorHtml()).includes('quick'))
    await click('[data-topic-id="b"]')
    await until('the second topic shown', async () => (await editorHtml()).includes('second topic'))
    expect(await storedNotes('a')).toContain('quick')
    expect(await storedNotes('b')).toBe('<p>second topic</p>')
    await click('[data-topic-id="a"]')
    await until('the first topic back', async () => (await editorHtml()).includes('quick'))
  })

  it('keeps a change typed right before the window is closed', async () => {
    await focusEnd()
    await typeKeys(' bye')
    await until('the typed text', async () => (await editorHtml()).includes('bye'))
    const [window] = await windowsNamed(TITLE)
    await run(closeWindowBinary, [String(window)])
    await until('the host to end', async () => (await windowsNamed(TITLE)).length === 0)
    await host.stop({ keepData: true })
    await startHost()
    expect(await editorHtml()).toContain('quick bye')
  })

  it('stores a 1920 × 1080 frame at 960 × 540 and opens it in the preview without selecting the card', async () => {
    await mountVideo(2)
    await focusEnd()
    await clickButton('截图笔记')
    const size = await until('the card image', () =>
      page<[number, number] | null>(
        `const img = document.querySelector('.ProseMirror figure img')
         return img && img.complete && img.naturalWidth ? [img.naturalWidth, img.naturalHeight] : null`,
      ),
    )
    expect(size).toEqual([960, 540])
    await click('.ProseMirror figure img')
    await until('the preview', () =>
      page<boolean>(
        `return document.querySelector('[data-image-preview] img')?.src ===
           document.querySelector('.ProseMirror figure img').src`,
      ),
    )
    expect(
      await page<boolean>(
        'return !!document.querySelector(".ProseMirror .ProseMirror-selectednode")',
      ),
    ).toBe(false)
    // The preview holds the keyboard until it is closed.
    await xdotool('key', 'Escape')
    await until('the preview closed', () =>
      page<boolean>('return !document.querySelector("[data-image-preview]")'),
    )
  })
})

describe('hostile notes in the real host', () => {
  let beacon: Server
  let seen: string[] = []

  beforeAll(async () => {
    beacon = createServer((req, res) => {
      seen.push(req.url ?? '')
      res.writeHead(404).end()
    })
    await new Promise<void>((r) => beacon.listen(0, '127.0.0.1', r))
  })
  afterAll(() => {
    // The web view keeps its connection open; it must not hold the run open.
    beacon.closeAllConnections()
    return new Promise<void>((r) => beacon.close(() => r()))
  })

  it('fetches nothing for a pasted card image or colour that point at a server', async () => {
    const origin = `http://127.0.0.1:${(beacon.address() as AddressInfo).port}`
    seen = []
    const hostile =
      `<p><mark data-color="red 40%, transparent 40%), url(${origin}/mark) 0 0 / 9px, linear-gradient(red">m</mark>` +
      `<span style="color: red; color: url(${origin}/color)">c</span></p>` +
      `<div data-type="snapshotCard" data-seconds="1" data-time-label="00:01" data-image-src="${origin}/card"><img src="${origin}/img"></div><p>after</p>`
    await focusEnd()
    // The editor's own paste road (the parser for pasted HTML), without a system clipboard.
    await page(
      'document.querySelector(".ProseMirror").editor.view.pasteHTML(arguments[0])',
      hostile,
    )
    await until('the paste saved', async () => (await storedNotes('a'))?.includes('00:01'))
    // Reloading draws the stored notes afresh; a request for the control image then shows that
    // the page did reach the server by the time the notes were drawn.
    await host.session.refresh()
    await host.waitForPage()
    await until('the card drawn', () =>
      page<boolean>('return !!document.querySelector(".ProseMirror figure")'),
    )
    await page('new Image().src = arguments[0]', `${origin}/control`)
    await until('the control request', async () => seen.includes('/control'))
    expect(seen).toEqual(['/control'])
  })
})

describe('damaged notes in the real host', () => {
  it('stay locked until the native confirmation says yes', async () => {
    await click('[data-topic-id="c"]')
    await until('the lock', () =>
      page<boolean>('return document.body.innerText.includes("笔记数据异常")'),
    )
    expect(
      await page<boolean>(
        `return [...document.querySelectorAll('[data-notes-view] button')]
           .filter((b) => ['智能记笔记', '插入时间戳', '截图笔记'].includes(b.textContent.trim()))
           .every((b) => b.disabled)`,
      ),
    ).toBe(true)
    for (const [key, notes] of [
      ['Escape', 'DIRTY'],
      ['alt+o', '<p></p>'],
    ] as const) {
      const before = await windowsNamed(TITLE)
      await clickButton('清空并重置此笔记')
      await answerDialog(TITLE, key, before)
      await until(`notes ${notes}`, async () => (await storedNotes('c')) === notes)
    }
    await until('the editor back', () =>
      page<boolean>('return !document.body.innerText.includes("笔记数据异常")'),
    )
  })
})

describe('smart notes in the real host', () => {
  it('streams a note for the moment and inserts it alone and with its frame', async () => {
    await click('[data-topic-id="a"]')
    await until('the first topic', async () => (await editorHtml()).includes('quick'))
    await mountVideo(3)
    model.chatAnswer = '**秩**：线性无关的行数\n\n- 行秩等于列秩'
    for (const accept of ['采纳笔记', '采纳图文']) {
      model.requests.length = 0
      await focusEnd()
      await clickButton('智能记笔记')
      await until('the finished note', () =>
        page<boolean>(
          `const popup = document.querySelector('[data-smart-note-popup]')
           return !!popup && popup.innerText.includes('行秩等于列秩') &&
             [...popup.querySelectorAll('button')].some((b) => b.textContent.includes('重新生成'))`,
        ),
      )
      if (accept === '采纳图文') {
        mkdirSync(results, { recursive: true })
        writeFileSync(join(results, 'notes-smart-note.png'), await host.session.screenshot())
      }
      const request = model.requests.at(-1)
      expect(request?.stream).toBe(true)
      expect(request?.systemText).toBe(smartNoteSystemPrompt)
      expect(request?.userText).toMatch(/^当前时间点: 3秒\n\n附近转写文本:\n第0句\n第1句\n/)
      expect(request?.body).toContain('data:image/jpeg;base64,')
      const count = (selector: string) =>
        page<number>('return document.querySelectorAll(arguments[0]).length', selector)
      const [cards, notes] = [
        await count('.ProseMirror figure'),
        await count('.ProseMirror strong'),
      ]
      await clickButton(accept)
      await until(
        'the note in the editor',
        async () => (await count('.ProseMirror strong')) > notes,
      )
      expect(await count('.ProseMirror figure')).toBe(accept === '采纳图文' ? cards + 1 : cards)
      expect(await editorHtml()).toContain('<li><p>行秩等于列秩</p></li>')
    }
  })
})

describe('a selected card, the image preview and the smart note in the real host', () => {
  let frame: string
  const count = (selector: string) =>
    page<number>('return document.querySelectorAll(arguments[0]).length', selector)
  // The one card seeded with this frame, found by its picture.
  const cardProbe = `const card = [...document.querySelectorAll('.ProseMirror figure')]
    .filter((f) => f.querySelector('img')?.getAttribute('src') === arguments[0])`
  const cardsLeft = () => page<number>(`${cardProbe}; return card.length`, frame)

  beforeAll(async () => {
    const file = join(work, 'card.jpg')
    execFileSync('ffmpeg', [
      ...['-hide_banner', '-loglevel', 'error', '-y'],
      ...['-f', 'lavfi', '-i', 'testsrc=size=320x180', '-frames:v', '1', file],
    ])
    frame = `data:image/jpeg;base64,${readFileSync(file).toString('base64')}`
  })

  // Each scenario starts from the same two lectures, the first with one card between two lines.
  async function seedCards() {
    const card = `<div data-type="snapshotCard" data-seconds="5" data-time-label="00:05" data-image-src="${frame}"><img src="${frame}"></div>`
    await seed(
      [
        makeTopic({
          id: 'cards',
          title: '第四讲',
          notes: `<p>卡片之前</p>${card}<p>卡片之后</p>`,
          transcripts: segments,
        }),
        makeTopic({ id: 'other', title: '第五讲', notes: '<p>另一讲</p>' }),
      ],
      'cards',
    )
    await until('the card', async () => (await cardsLeft()) === 1)
  }

  /** A real click on a part of the seeded card. */
  async function clickCard(part: string) {
    await page(
      `${cardProbe}
       document.querySelectorAll('[data-e2e-card-part]').forEach((e) => e.removeAttribute('data-e2e-card-part'))
       card[0].querySelector(arguments[1]).setAttribute('data-e2e-card-part', '')`,
      frame,
      part,
    )
    await click('[data-e2e-card-part]')
  }

  /** Selects the seeded card as a student does: a click on its caption, beside the chip. */
  async function selectCard() {
    const selected = () =>
      page<boolean>(
        `return document.querySelector('.ProseMirror-selectednode img')?.getAttribute('src') === arguments[0]`,
        frame,
      )
    // A click that lands while the note is still laying out (a frame decoding on a busy machine)
    // misses the caption, as a student's would; it is clicked again, which selects nothing else.
    for (let attempt = 1; ; attempt++) {
      await clickCard('figcaption span')
      const last = attempt === 3
      const done = await until('the card selected', selected, last ? 60_000 : 15_000).catch(
        (error: unknown) => {
          if (last) throw error
          return false
        },
      )
      if (done) return
    }
  }

  const chips = () => count('.ProseMirror > p button.note-timestamp-chip')
  const figures = () => count('.ProseMirror figure')
  const paragraphs = () => count('.ProseMirror > p')

  it('keeps a card selected by its caption through every insert, across a topic switch', async () => {
    await seedCards()
    await mountVideo(2)
    const inserts: [string, () => Promise<unknown>, () => Promise<number>][] = [
      ['插入时间戳', () => clickButton('插入时间戳'), chips],
      ['截图笔记', () => clickButton('截图笔记'), figures],
      ['Alt+S', () => xdotool('key', 'alt+s'), figures],
      ['Tab', () => xdotool('key', 'Tab'), paragraphs],
      ['缩进', () => clickButton('缩进'), paragraphs],
    ]
    for (const [name, insert, grows] of inserts) {
      await selectCard()
      const before = await grows()
      await insert()
      await until(`${name} inserted`, async () => (await grows()) > before)
      expect(await cardsLeft(), name).toBe(1)
    }
    mkdirSync(results, { recursive: true })
    writeFileSync(join(results, 'notes-selected-card.png'), await host.session.screenshot())
    // Stored, and still there once another topic was opened in between.
    await click('[data-topic-id="other"]')
    await until('the other topic', async () => (await editorHtml()).includes('另一讲'))
    await click('[data-topic-id="cards"]')
    await until('the card back', async () => (await cardsLeft()) === 1)
    expect((await storedNotes('cards'))?.split(frame).length).toBe(3)
  })

  it('keeps every key but Esc from the page beneath the preview', async () => {
    await seedCards()
    const openPreview = async () => {
      await clickCard('img')
      await until('the preview', () =>
        page<boolean>('return !!document.querySelector("[data-image-preview]")'),
      )
    }
    // Keys reach the page in order: once Esc has closed the preview, the keys before it are in.
    const pressThenClose = async (...keys: string[]) => {
      for (const key of keys) await xdotool('key', key)
      await xdotool('key', 'Escape')
      await until('the preview closed', () =>
        page<boolean>('return !document.querySelector("[data-image-preview]")'),
      )
    }

    // The document, not its drawing: the probes mark elements of the drawing.
    const documentHtml = () =>
      page<string>('return document.querySelector(".ProseMirror").editor.getHTML()')
    // The editor has the focus: Space and Enter would type into the notes.
    await focusEnd()
    const html = await documentHtml()
    await openPreview()
    writeFileSync(join(results, 'notes-preview-keys.png'), await host.session.screenshot())
    await pressThenClose('space', 'Return', 'x')
    expect(await documentHtml()).toBe(html)
    // A focused button: Enter and Space would press it.
    await page(
      `[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === '插入时间戳').focus()`,
    )
    const before = await chips()
    await openPreview()
    await pressThenClose('Return', 'space')
    expect(await chips()).toBe(before)
    expect(await documentHtml()).toBe(html)
  })

  it('closes the smart note when another topic is opened, writing nothing there', async () => {
    await seedCards()
    await mountVideo(3)
    model.chatAnswer = '**第四讲**的要点'
    await focusEnd()
    await clickButton('智能记笔记')
    await until('the finished note', () =>
      page<boolean>(
        `const popup = document.querySelector('[data-smart-note-popup]')
         return !!popup && [...popup.querySelectorAll('button')].some((b) => b.textContent.includes('重新生成'))`,
      ),
    )
    await click('[data-topic-id="other"]')
    await until('the other topic', async () => (await editorHtml()).includes('另一讲'))
    await until('the popup closed', () =>
      page<boolean>('return !document.querySelector("[data-smart-note-popup]")'),
    )
    expect(await editorHtml()).not.toContain('第四讲')
    expect(await storedNotes('other')).toBe('<p>另一讲</p>')
  })
})
