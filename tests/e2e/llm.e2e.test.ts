// The page's language-model side in a real browser (plain-browser mode, outside the host): the
// modules are served by Vite from web/, "/api/llm/..." is forwarded to the loopback model fake, and
// frames are captured from a real video made by ffmpeg.
import { execFileSync } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import type { Browser, Page } from 'playwright-core'
import { createServer, type ViteDevServer } from 'vite'
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest'
import {
  offsetInside,
  responsesStreamEvents,
  sseBody,
  startLlmFake,
  streamReply,
  type LlmFake,
} from '../fakes/llmFake'
import { launchChromium } from './harness/browser'
import type * as SettingsModule from '../../web/store/settings'
import type * as TopicStoreModule from '../../web/store/topicStore'
import type * as MediaStoreModule from '../../web/store/mediaStore'
import type * as OnceModule from '../../web/llm/callLlmOnce'
import type * as StreamModule from '../../web/chat/chatRequest'
import type * as OrchestrationModule from '../../web/course/orchestration'
import { freePort } from './harness/host'

let fake: LlmFake
let vite: ViteDevServer
let origin: string
let browser: Browser
let page: Page
let workDir: string
let videoBase64: string

declare global {
  interface Window {
    /** Imports one of the page's modules from the Vite server (set before the page loads). */
    orvantaLoad<T>(path: string): Promise<T>
  }
}

beforeAll(async () => {
  fake = await startLlmFake()
  workDir = mkdtempSync(join(tmpdir(), 'orvanta-llm-e2e-'))
  const port = await freePort()
  vite = await createServer({
    configFile: false,
    root: resolve('web'),
    // Its own dependency cache, so that it never races the project's dev server over one.
    cacheDir: join(workDir, 'vite'),
    logLevel: 'error',
    appType: 'custom',
    plugins: [
      {
        // An empty document on the page's origin for the tests to import modules into.
        name: 'orvanta-e2e-blank-page',
        configureServer(server) {
          server.middlewares.use('/blank', (_request, response) => {
            response.setHeader('Content-Type', 'text/html; charset=utf-8')
            response.end('<!doctype html><meta charset="utf-8"><title>llm e2e</title>')
          })
        },
      },
    ],
    server: {
      host: '127.0.0.1',
      port,
      strictPort: true,
      hmr: false,
      proxy: { '/api/llm': { target: fake.origin } },
      fs: { allow: [resolve('.'), workDir] },
    },
    optimizeDeps: { noDiscovery: true, include: ['react', 'zustand', 'zustand/middleware', 'idb'] },
  })
  await vite.listen()
  origin = `http://127.0.0.1:${port}`
  // Transforms (and the dependency pre-bundling) happen before the first page asks.
  for (const path of ['/store/topicStore.ts', '/store/settings.ts', '/course/orchestration.ts']) {
    const response = await fetch(`${origin}${path}`)
    if (!response.ok) throw new Error(`${path}: ${response.status}`)
  }

  // Six seconds of a moving test pattern, a key frame every second so that seeks land exactly.
  const video = join(workDir, 'lecture.webm')
  execFileSync('ffmpeg', [
    '-loglevel',
    'error',
    '-f',
    'lavfi',
    '-i',
    'testsrc=size=320x240:rate=10:duration=6',
    '-c:v',
    'libvpx',
    '-b:v',
    '300k',
    '-g',
    '10',
    '-y',
    video,
  ])
  videoBase64 = readFileSync(video).toString('base64')

  browser = await launchChromium()
})

afterAll(async () => {
  await browser?.close()
  await vite?.close()
  await fake?.close()
  if (workDir) rmSync(workDir, { recursive: true, force: true })
})

beforeEach(async () => {
  fake.reset()
  const context = await browser.newContext()
  page = await context.newPage()
  page.on('pageerror', (error) => console.error('page error:', error))
  page.on('requestfailed', (request) => {
    const reason = request.failure()?.errorText
    // Aborted streams are part of the scenarios.
    if (reason !== 'net::ERR_ABORTED') console.error('page request failed:', request.url(), reason)
  })
  page.on('response', (response) => {
    if (response.status() >= 400)
      console.error('page fetch failed:', response.status(), response.url())
  })
  // A string, so that the test runner's own rewriting of import() never reaches the page.
  await page.addInitScript('window.orvantaLoad = (path) => import(path)')
  await page.goto(`${origin}/blank`)
})

afterEach(async () => {
  await page?.context().close()
})

/** Settings for the page's next calls. */
async function configure(settings: Record<string, string>) {
  await page.evaluate(async (values) => {
    const { useModelSettingsStore } =
      await window.orvantaLoad<typeof SettingsModule>('/store/settings.ts')
    useModelSettingsStore.getState().updateSettings(values)
  }, settings)
}

/** A two-hour Chinese lecture: 1,500 segments of about five seconds. */
function lectureSegments() {
  const phrases = [
    '同学们好，我们今天继续讨论线性代数中的矩阵运算',
    '首先回顾一下上节课讲到的向量空间和基的概念',
    '矩阵乘法要求前一个矩阵的列数等于后一个矩阵的行数',
    '特征值和特征向量描述了线性变换保持方向不变的部分',
    '下面我们来看一个具体的例子，请大家拿出笔记本',
  ]
  return Array.from({ length: 1500 }, (_, i) => ({
    id: `seg-${i}`,
    startTime: i * 4.8,
    endTime: i * 4.8 + 4.6,
    text: `${phrases[i % phrases.length]}（第${i + 1}句）。`,
  }))
}

describe('language-model clients in the browser', () => {
  it('fetches the default relay path relative to the page origin outside the host', async () => {
    const answer = await page.evaluate(async () => {
      const { callLlmOnce } = await window.orvantaLoad<typeof OnceModule>('/llm/callLlmOnce.ts')
      return callLlmOnce('系统', '【当前转写片段】\n[0s-5s] 你好')
    })
    expect(JSON.parse(answer)).toMatchObject({ keywords: ['课程', '片段0'] })
    expect(fake.requests).toHaveLength(1)
    expect(fake.requests[0]).toMatchObject({ path: '/api/llm/chat/completions', kind: 'map' })
    expect(fake.requests[0]?.headers).not.toHaveProperty('authorization')
  })

  it('calls an absolute URL on another origin directly, with the key', async () => {
    await configure({ llmApiUrl: `${fake.origin}/v1/chat/completions`, llmApiKey: 'sk-e2e' })
    fake.apiKey = 'sk-e2e'
    const answer = await page.evaluate(async () => {
      const { callLlmOnce } = await window.orvantaLoad<typeof OnceModule>('/llm/callLlmOnce.ts')
      return callLlmOnce('系统', '以下是分段提取的核心信息：\n[片段 0s - 5s]\n摘要: 开场')
    })
    expect(JSON.parse(answer)).toHaveProperty('outline')
    expect(fake.requests[0]?.headers.authorization).toBe('Bearer sk-e2e')
  })

  it('streams a responses answer with a split character and a reasoning delta', async () => {
    await configure({ llmApiUrl: '/api/llm/responses' })
    const events = responsesStreamEvents(['矩阵', '乘法', '的定义'], { reasoning: ['先回顾'] })
    const body = sseBody(events)
    fake.enqueue(
      streamReply(events, {
        splitAt: [offsetInside(body, '回'), offsetInside(body, '乘'), offsetInside(body, '定')],
        pieceDelayMs: 30,
      }),
    )
    const seen = await page.evaluate(async () => {
      const { streamLlmChat } =
        await window.orvantaLoad<typeof StreamModule>('/chat/chatRequest.ts')
      const topic = {
        id: 't',
        title: '课',
        createdAt: 0,
        updatedAt: 0,
        videoDuration: 0,
        playbackRate: 1,
        lastPlaybackTime: 0,
        audioStatus: 'done',
        audioExtractProgress: 1,
        asrDebug: null,
        transcripts: [],
        outline: '',
        outlineStatus: 'idle',
        outlineError: null,
        mindmap: { nodes: [], edges: [] },
        enhanceStatus: 'idle',
        enhanceProgress: null,
        notes: null,
        qaList: [],
        qaSessions: [],
        activeQASessionId: 's',
      } as const
      const record = {
        deltas: [] as string[],
        thinking: [] as string[],
        done: [] as string[],
        errors: [] as string[],
      }
      const text = await streamLlmChat(
        topic as never,
        '矩阵乘法是什么？',
        [{ role: 'user', content: '矩阵乘法是什么？' }],
        {
          onDelta: (delta) => record.deltas.push(delta),
          onThinkingDelta: (delta) => record.thinking.push(delta),
          onDone: (full) => record.done.push(full),
          onError: (message) => record.errors.push(message),
        },
        { thinkingType: 'enabled', reasoningEffort: 'high' },
      )
      return { text, ...record }
    })
    expect(seen).toEqual({
      text: '矩阵乘法的定义',
      deltas: ['矩阵', '乘法', '的定义'],
      thinking: ['先回顾'],
      done: ['矩阵乘法的定义'],
      errors: [],
    })
    expect(fake.requests[0]?.json).toMatchObject({
      stream: true,
      thinking: { type: 'enabled' },
      reasoning: { effort: 'high' },
    })
    expect(fake.requests[0]?.headers.accept).toBe('text/event-stream')
  })

  it('ends an aborted stream with the text so far', async () => {
    fake.setHandler(() =>
      streamReply(responsesStreamEvents(['第一段', '第二段']), {
        splitAt: [400],
        pieceDelayMs: 10_000,
      }),
    )
    await configure({ llmApiUrl: '/api/llm/responses' })
    const seen = await page.evaluate(async () => {
      const { streamLlmChat } =
        await window.orvantaLoad<typeof StreamModule>('/chat/chatRequest.ts')
      const controller = new AbortController()
      const done: string[] = []
      const errors: string[] = []
      const text = await streamLlmChat(
        { title: '', transcripts: [], outlineStatus: 'idle' } as never,
        'q',
        [],
        {
          signal: controller.signal,
          onDelta: () => controller.abort(),
          onDone: (full) => done.push(full),
          onError: (message) => errors.push(message),
        },
      )
      return { text, done, errors }
    })
    expect(seen).toEqual({ text: '第一段', done: ['第一段'], errors: [] })
  })
})

describe('course intelligence in the browser', () => {
  it('structures a two-hour transcript onto the topic, with the progress in order', async () => {
    const segments = lectureSegments()
    const outcome = await page.evaluate(async (transcripts) => {
      const { useTopicStore } =
        await window.orvantaLoad<typeof TopicStoreModule>('/store/topicStore.ts')
      const { generateOutlineAndMindmap } = await window.orvantaLoad<typeof OrchestrationModule>(
        '/course/orchestration.ts',
      )
      const id = useTopicStore.getState().addTopic({
        title: '线性代数',
        transcripts,
        outline: '',
        outlineStatus: 'idle',
        outlineError: null,
        audioStatus: 'done',
        mindmap: { nodes: [], edges: [] },
      })
      const progress: unknown[] = []
      let last: unknown
      const stop = useTopicStore.subscribe((state) => {
        const value = state.topics.find((topic) => topic.id === id)?.outlineProgress
        if (value !== last) progress.push(value)
        last = value
      })
      await generateOutlineAndMindmap(id, transcripts)
      stop()
      const topic = useTopicStore.getState().topics.find((entry) => entry.id === id)
      return { topic, progress }
    }, segments)

    const maps = fake.requests.filter((request) => request.kind === 'map')
    const n = maps.length
    expect(n).toBeGreaterThan(5)
    expect(fake.requests.map((request) => request.kind)).toEqual([
      ...Array<string>(n).fill('map'),
      'reduce',
      'mindmap',
    ])
    expect(outcome.progress).toEqual([
      { stage: 'map', current: 0, total: 0, message: '准备生成大纲...' },
      ...Array.from({ length: n }, (_, i) => ({
        stage: 'map',
        current: i + 1,
        total: n,
        message: `正在提取片段核心要点 (${i + 1}/${n})...`,
      })),
      { stage: 'reduce', message: '正在全局汇总要点并生成大纲...' },
      null,
      { stage: 'mindmap', message: '准备生成导图...' },
      { stage: 'mindmap', message: '正在将大纲转化为思维导图节点...' },
      null,
    ])
    const topic = outcome.topic!
    expect(topic.outlineStatus).toBe('done')
    expect(topic.mindmapStatus).toBe('done')
    expect(topic.contextDigest?.chunkDigests).toHaveLength(n)
    expect(topic.contextDigest?.globalSummary).toBe(`本课程共 ${n} 段内容。`)
    expect(topic.transcriptChunks).toHaveLength(n)
    expect(JSON.parse(topic.outline)).toHaveLength(n)
    expect(topic.mindmap.nodes).toHaveLength(n + 1)
    // Each MAP request carries every digest before it.
    expect(maps.map((request) => request.userText.split('\n- [').length - 1)).toEqual(
      Array.from({ length: n }, (_, i) => i),
    )
  })

  it('captures frames from the stored video at the distinct outline times', async () => {
    const outline = JSON.stringify([
      { time: '00:00:01', title: '开场', details: [{ content: '目标' }] },
      { time: '00:00:01', title: '同一时刻', details: [] },
      { time: '00:0x:00', title: '坏时间', details: [] },
      { time: '00:10:00', title: '超出结尾', details: [] },
      {
        time: '00:00:04',
        title: '结论',
        details: [{ time: '00:00:05', content: '小结', subDetails: ['一'] }],
      },
    ])
    const outcome = await page.evaluate(
      async ({ outline, videoBase64 }) => {
        const { useTopicStore } =
          await window.orvantaLoad<typeof TopicStoreModule>('/store/topicStore.ts')
        const { saveVideo } =
          await window.orvantaLoad<typeof MediaStoreModule>('/store/mediaStore.ts')
        const { enhanceOutline } = await window.orvantaLoad<typeof OrchestrationModule>(
          '/course/orchestration.ts',
        )
        const bytes = Uint8Array.from(atob(videoBase64), (c) => c.charCodeAt(0))
        const id = useTopicStore
          .getState()
          .addTopic({ title: '视频', outline, transcripts: [], mindmap: { nodes: [], edges: [] } })
        await saveVideo(`video:${id}`, new Blob([bytes], { type: 'video/webm' }))
        useTopicStore.getState().updateTopic(id, { videoFileId: `video:${id}` })
        const progress: unknown[] = []
        const stop = useTopicStore.subscribe((state) => {
          const value = state.topics.find((topic) => topic.id === id)?.enhanceProgress
          if (value && progress.at(-1) !== value) progress.push(value)
        })
        await enhanceOutline(id)
        stop()
        const topic = useTopicStore.getState().topics.find((entry) => entry.id === id)!
        const size = async (url: string | undefined) => {
          if (!url) return null
          const image = new Image()
          image.src = url
          await image.decode()
          return `${image.naturalWidth}x${image.naturalHeight}`
        }
        const nodes = (topic.enhancedOutline ?? []).flatMap((node) => [node, ...node.children])
        return {
          status: topic.enhanceStatus,
          error: topic.enhanceError,
          progress,
          frames: nodes.map((node) => ({
            title: node.title,
            url: node.snapshotBase64 ?? null,
            summary: node.enhancedSummary ?? null,
          })),
          sizes: await Promise.all(nodes.map((node) => size(node.snapshotBase64))),
          videosInPage: document.querySelectorAll('video').length,
        }
      },
      { outline, videoBase64 },
    )

    expect(outcome.status).toBe('done')
    expect(outcome.error).toBeNull()
    expect(outcome.progress.at(-1)).toEqual({
      stage: 'extract',
      current: 4,
      total: 4,
      message: '抽取视频画面 (4/4)...',
    })
    const byTitle = Object.fromEntries(outcome.frames.map((frame) => [frame.title, frame]))
    for (const title of ['开场', '目标', '同一时刻', '超出结尾', '结论', '小结']) {
      expect(byTitle[title]?.url).toMatch(/^data:image\/jpeg;base64,/)
    }
    expect(byTitle['坏时间']?.url).toBeNull()
    expect(byTitle['目标']?.url).toBe(byTitle['开场']?.url)
    expect(byTitle['同一时刻']?.url).toBe(byTitle['开场']?.url)
    expect(byTitle['结论']?.url).not.toBe(byTitle['开场']?.url)
    expect(byTitle['小结']?.summary).toBe('一')
    expect(outcome.sizes.filter(Boolean)).toEqual(Array(6).fill('320x240'))
    expect(outcome.videosInPage).toBe(0)
  })
})
