// A lecture from file to finished topic in the real host: real files dragged from a GTK drag source
// onto the window, FFmpeg in the web view, the object store over TLS, the speech service through
// the host's relay and the model through the host's relay, all loopback fakes.
import { execFileSync, spawn } from 'node:child_process'
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { AsrFake } from '../fakes/asrFake'
import { startLlmFake, type LlmFake } from '../fakes/llmFake'
import { loopbackFetch } from '../fakes/tosFetch'
import { TosFake } from '../fakes/tosFake'
import { createTestTls } from '../fakes/tosTls'
import { dragSourceBinary, dropFiles, windowsNamed, xdotool } from './harness/desktop'
import { HostSession } from './harness/host'
import { readLibrary } from './harness/storedLibrary'
import { expectedStyles, readStyles, type StyleReading } from './stylesheetProbe'
import { fakeServicesSettings } from './fixtures/modelSettings'

const BUCKET = 'lectures'
const STORE_HOST = 'tos.localhost'
const results = resolve('test-results')
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))

type TopicView = {
  id: string
  title: string
  audioStatus?: string
  outlineStatus?: string
  mindmapStatus?: string
  videoFileId?: string
  transcripts: unknown[]
  outline: string
  asrTaskRequestId?: string
}

let work: string
let store: TosFake
let speech: AsrFake
let model: LlmFake
let host: HostSession

/** A short lecture: a test picture with a tone, H.264 and AAC in MP4. */
function makeLecture(name: string, seconds = 3): string {
  const path = join(work, name)
  execFileSync('ffmpeg', [
    ...['-hide_banner', '-loglevel', 'error', '-y'],
    ...['-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=15'],
    ...['-f', 'lavfi', '-i', `sine=frequency=440:duration=${seconds}`],
    ...['-shortest', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac', path],
  ])
  return path
}

// The library may live in the host's own storage or in the web view's; the page reads whichever
// it has at load, so the settings are written there and the page reloaded.
async function configureAndReload() {
  const settings = fakeServicesSettings(store.endpoint, BUCKET)
  await host.reloadWith(
    `const storage = window.__ORVANTA_STORAGE__ ?? localStorage
     storage.setItem('orvanta-model-settings', arguments[0])
     location.reload()`,
    JSON.stringify(settings),
  )
  await waitFor(() =>
    host.session.execute<boolean>('return !!document.querySelector("[data-sidebar]")'),
  )
}

// The page's console (the host's standard output) says why a step failed where the topic shows
// only the unknown-error text: a bare rejection text carries no message.
function failuresLogged(): string {
  const lines = (host?.output().toString() ?? '').split('\n')
  const warnings = lines.filter((line) => /CONSOLE (ERROR|WARN)/.test(line))
  const extractor = lines.filter((line) => line.includes('[FFmpeg]')).slice(-5)
  const logged = [...warnings.slice(-20), ...extractor]
  return logged.length ? `; the page logged:\n${logged.join('\n')}` : ''
}

async function waitFor<T>(
  probe: () => Promise<T | undefined>,
  what = 'condition',
  ms = 150_000,
): Promise<T> {
  const end = Date.now() + ms
  for (;;) {
    const value = await probe().catch(() => undefined)
    if (value) return value
    if (Date.now() > end) {
      const state = await pageState().catch((error: unknown) => String(error))
      throw new Error(`timed out waiting for ${what}; the page holds ${state}${failuresLogged()}`)
    }
    await sleep(250)
  }
}

// What the page holds and logged, for a failure message.
const pageState = async () =>
  JSON.stringify({
    topics: (await topics()).map(({ transcripts, outline, ...rest }) => ({
      ...rest,
      segments: transcripts.length,
      outline: outline.slice(0, 80),
    })),
    errors: await host.session.execute('return window.__errors ?? []'),
    badges: await host.session.execute('return window.__badges ?? {}'),
  })

const topics = async () =>
  (await readLibrary<{ state: { topics: TopicView[] } }>(host))?.state.topics ?? []

/** Sizes of the blobs under the given keys in the media database (null where absent). */
const blobSizes = (store: 'videos' | 'audios', keys: string[]) =>
  host.session.run<(number | null)[]>(
    `(store, keys) => new Promise((resolve, reject) => {
      const open = indexedDB.open('orvanta-media-storage')
      open.onerror = () => reject(open.error)
      open.onsuccess = () => {
        const db = open.result
        if (!db.objectStoreNames.contains(store)) return resolve(keys.map(() => null))
        const tx = db.transaction(store)
        Promise.all(keys.map((key) => new Promise((done) => {
          const get = tx.objectStore(store).get(key)
          get.onsuccess = () => done(get.result ? get.result.size : null)
        }))).then((sizes) => { db.close(); resolve(sizes) })
      }
    })`,
    store,
    keys,
  )

// Records every distinct badge label each row shows, as the user would see them go by.
const watchBadges = () =>
  host.session.execute(`
    window.__badges = {}
    const record = () => {
      for (const row of document.querySelectorAll('[data-sidebar] [data-topic-id]')) {
        const id = row.getAttribute('data-topic-id')
        const label = row.querySelector('[data-badge-tone] span:last-child')?.textContent ?? ''
        const seen = (window.__badges[id] ??= [])
        if (seen.at(-1) !== label) seen.push(label)
      }
    }
    record()
    new MutationObserver(record).observe(document.body, { subtree: true, childList: true, characterData: true })
  `)

const badgesOf = (id: string) =>
  host.session.execute<string[]>('return window.__badges[arguments[0]] ?? []', id)

async function screenshot(name: string) {
  mkdirSync(results, { recursive: true })
  writeFileSync(join(results, name), await host.session.screenshot())
}

/** Drags `file` over the window and holds it there while `during` runs, then drops it. */
async function dragOverWindow(file: string, during: () => Promise<void>) {
  const source = spawn(dragSourceBinary, ['1460', '860', file], { stdio: 'ignore' })
  try {
    for (let i = 0; i < 100 && (await windowsNamed('drag-source')).length === 0; i++)
      await sleep(50)
    await sleep(300)
    await xdotool('mousemove', '1520', '920')
    await xdotool('mousedown', '1')
    for (const [x, y] of [
      [1510, 910],
      [1200, 700],
      [700, 400],
      [705, 405],
    ] as const) {
      await xdotool('mousemove', String(x), String(y))
      await sleep(150)
    }
    await during()
    await xdotool('mouseup', '1')
    await sleep(300)
  } finally {
    source.kill()
  }
}

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), 'orvanta-app-e2e-'))
  const tls = createTestTls([`*.${STORE_HOST}`])
  const certFile = join(work, 'store.pem')
  writeFileSync(certFile, tls.cert)
  store = new TosFake({
    key: tls.key,
    cert: tls.cert,
    endpointHost: STORE_HOST,
    accessKeyId: 'AKLTe2e',
    secretKey: 'e2e-secret',
  })
  speech = new AsrFake({
    appKey: 'e2e-app-key',
    accessKey: 'e2e-access-key',
    fetchAudio: loopbackFetch(tls.ca),
    pendingQueries: 1,
  })
  await Promise.all([store.start(), speech.start()])
  model = await startLlmFake()
  host = await HostSession.start({
    captureOutput: true,
    env: {
      ORVANTA_CONSOLE: '1',
      ORVANTA_ASR_ORIGIN: speech.origin,
      ORVANTA_LLM_CHAT_ORIGIN: model.origin,
      ORVANTA_TEST_TLS_CERT: certFile,
      ORVANTA_TEST_TLS_HOSTS: `${BUCKET}.${STORE_HOST}`,
    },
  })
  await configureAndReload()
}, 180_000)

afterAll(async () => {
  await host?.stop()
  await Promise.all([store?.stop(), speech?.stop(), model?.close()])
  if (work) rmSync(work, { recursive: true, force: true })
})

describe('importing lectures into the real host', () => {
  it('turns a dropped lecture into a finished topic, its badge moving through every stage', async () => {
    const lecture = makeLecture('第一讲 傅里叶变换.mp4')
    await watchBadges()

    await dragOverWindow(lecture, async () => {
      await waitFor(
        () =>
          host.session.execute<boolean>('return !!document.querySelector("[data-drop-overlay]")'),
        'the drop overlay',
        10_000,
      )
      await sleep(400)
      await screenshot('host-drop-overlay.png')
    })

    const [topic] = await waitFor(async () => {
      const list = await topics()
      return list.length === 1 ? list : undefined
    }, 'the new topic')
    expect(topic?.title).toBe('第一讲 傅里叶变换')
    const id = topic!.id
    const done = await waitFor(async () => {
      const found = (await topics()).find((t) => t.id === id)
      return found?.outlineStatus === 'done' && found.mindmapStatus === 'done' ? found : undefined
    }, 'the finished topic')

    expect(done).toMatchObject({ audioStatus: 'done', videoFileId: `video:${id}` })
    expect(done.asrTaskRequestId).toBeUndefined()
    expect(done.transcripts.length).toBeGreaterThan(0)
    expect(done.outline).not.toBe('')
    const badges = await badgesOf(id)
    expect(badges[0]).toMatch(/^提取音频中 \(\d+%\)$/)
    const stages = ['上传音频中', 'ASR 结果查询中', '生成大纲中...', '生成导图中...', '已完成']
    const positions = stages.map((label) => badges.indexOf(label))
    expect(
      positions.every((p) => p > 0),
      badges.join(' → '),
    ).toBe(true)
    expect(positions).toEqual([...positions].sort((a, b) => a - b))
    expect(badges.at(-1)).toBe('已完成')
    expect(await blobSizes('videos', [`video:${id}`])).toEqual([expect.any(Number)])
    expect((await blobSizes('audios', [`audio:${id}`]))[0]).toBeGreaterThan(0)
    expect(store.objects.size).toBe(1)
    expect(speech.submits).toBe(1)
    expect(model.requests.map((r) => r.kind)).toEqual(['map', 'reduce', 'mindmap'])
    await sleep(300)
    await screenshot('host-finished-topic.png')
  })

  it('imports only the first of three dropped files', async () => {
    const before = (await topics()).length
    const files = ['甲.mp4', '乙.mp4', '丙.mp4'].map((name) => makeLecture(name, 1))
    await dropFiles(files)
    const list = await waitFor(async () => {
      const all = await topics()
      return all.length > before ? all : undefined
    }, 'the imported topic')
    await sleep(1500)
    const titles = (await topics()).map((t) => t.title)
    expect(titles.length).toBe(before + 1)
    expect(list[0]?.title).toBe('甲')
    await waitFor(async () => {
      const first = (await topics())[0]
      return first?.outlineStatus === 'done' && first.mindmapStatus === 'done'
    }, 'the first file to finish')
  })

  it('refuses a dropped text file with the toast and creates nothing', async () => {
    const before = (await topics()).length
    const note = join(work, '课堂笔记.txt')
    writeFileSync(note, '矩阵的秩')
    await dropFiles([note])
    await waitFor(
      () =>
        host.session.execute<boolean>(
          'return document.body.innerText.includes("仅支持导入视频或音频文件")',
        ),
      'the refusal toast',
      10_000,
    )
    expect((await topics()).length).toBe(before)
  })

  it('deletes a topic with its video and audio after confirmation', async () => {
    const [newest] = await topics()
    const id = newest!.id
    expect(await blobSizes('videos', [`video:${id}`])).not.toEqual([null])
    await host.session.execute(
      'document.querySelector(`[data-topic-id="${arguments[0]}"] button[aria-label="删除主题"]`).click()',
      id,
    )
    await waitFor(() =>
      host.session.execute<boolean>('return document.body.innerText.includes("确认删除主题")'),
    )
    await host.session.execute(
      '[...document.querySelectorAll("[role=dialog] button")].find((b) => b.textContent === "确认删除").click()',
    )
    await waitFor(async () => !(await topics()).some((t) => t.id === id), 'the deletion')
    expect(await blobSizes('videos', [`video:${id}`])).toEqual([null])
    expect(await blobSizes('audios', [`audio:${id}`])).toEqual([null])
    expect(
      await host.session.execute<boolean>('return !!document.querySelector("[role=dialog]")'),
    ).toBe(false)
  })
})

describe('the program stylesheet in the real host', () => {
  it('drops blur, gradients and motion in the power-save tier but keeps the cube and the border turning', async () => {
    const read = (powerSave: boolean) => host.session.run<StyleReading>(readStyles, powerSave)
    expect(await read(false)).toMatchObject(expectedStyles.high)
    expect(await read(true)).toMatchObject(expectedStyles.powerSave)
  })
})
