// The chat in the real host, as the user drives it: questions typed into the AI 问答 tab, answers
// streamed through the host's relay from the model fake, links opened by the desktop's handler
// (a recorder registered for https in this test's own XDG folders), sessions kept over a restart.
import { execFileSync } from 'node:child_process'
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { createServer, type Server } from 'node:http'
import type { AddressInfo } from 'node:net'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest'
import { makeTopic } from '../../web/testing/testTopic'
import type { QAMessage, QASession, Topic } from '../../web/store/types'
import { startLlmFake, type LlmFake } from '../fakes/llmFake'
import { richAnswer, stagedReply, type Stage } from './fixtures/chatStream'
import { HostSession } from './harness/host'
import { readLibrary, seedLibrary } from './harness/storedLibrary'

const results = resolve('test-results')
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))
const enter = '\uE007'

let work: string
let fake: LlmFake
let host: HostSession
let env: Record<string, string>
let firstDataDir: string
let pixelServer: Server
let pixelRequests = 0
const linksFile = () => join(work, 'links.txt')

/** Makes a recorder the desktop's https handler, for this test's processes only. */
function registerLinkRecorder(): Record<string, string> {
  const data = join(work, 'xdg-data')
  const config = join(work, 'xdg-config')
  mkdirSync(join(data, 'applications'), { recursive: true })
  mkdirSync(config, { recursive: true })
  const recorder = join(work, 'record-link')
  writeFileSync(recorder, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${linksFile()}'\n`)
  chmodSync(recorder, 0o755)
  writeFileSync(
    join(data, 'applications', 'orvanta-link-recorder.desktop'),
    [
      '[Desktop Entry]',
      'Type=Application',
      'Name=Link recorder',
      `Exec=${recorder} %u`,
      'MimeType=x-scheme-handler/http;x-scheme-handler/https;',
      'NoDisplay=true',
      '',
    ].join('\n'),
  )
  const defaults = [
    '[Default Applications]',
    'x-scheme-handler/http=orvanta-link-recorder.desktop',
    'x-scheme-handler/https=orvanta-link-recorder.desktop',
    '',
  ].join('\n')
  writeFileSync(join(config, 'mimeapps.list'), defaults)
  writeFileSync(join(data, 'applications', 'mimeapps.list'), defaults)
  return { XDG_DATA_HOME: data, XDG_CONFIG_HOME: config }
}

const recordedLinks = () => {
  try {
    return readFileSync(linksFile(), 'utf8').split('\n').filter(Boolean)
  } catch {
    return []
  }
}

async function waitFor<T>(probe: () => Promise<T | undefined> | T | undefined, what: string) {
  const end = Date.now() + 60_000
  for (;;) {
    const value = await Promise.resolve()
      .then(probe)
      .catch(() => undefined)
    if (value) return value
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
    await sleep(100)
  }
}

const run = <T>(script: string, ...args: unknown[]) => host.session.execute<T>(script, ...args)

const storedLibrary = async () =>
  (await readLibrary<{ state: { topics: Topic[]; activeTopicId: string | null } }>(host))
    ?.state ?? { topics: [], activeTopicId: null }

async function messagesOf(topicId: string, sessionId?: string): Promise<QAMessage[]> {
  const topic = (await storedLibrary()).topics.find((entry) => entry.id === topicId)
  const id = sessionId ?? topic?.activeQASessionId
  return topic?.qaSessions.find((entry) => entry.id === id)?.messages ?? []
}

/** Stores `topics` (the first one open) and the model URL, and reloads the page onto them. */
async function openLibrary(topics: Topic[], llmApiUrl = '/api/llm/chat/completions') {
  await seedLibrary(host, { state: { topics, activeTopicId: topics[0]?.id ?? null }, version: 6 })
  await run(
    `const storage = window.__ORVANTA_STORAGE__ ?? localStorage
     storage.setItem('orvanta-model-settings', arguments[0])
     window.__before_reload = true
     location.reload()`,
    JSON.stringify({ state: { settings: { llmApiUrl } }, version: 0 }),
  )
  // The page that was asked to reload is marked; only a page without the mark is the new one.
  await waitFor(
    () => run<boolean>('return !window.__before_reload && document.readyState === "complete"'),
    'the reloaded page',
  )
  await host.waitForPage()
  await showChatTab()
}

async function showChatTab() {
  await waitFor(() => run<boolean>('return !!document.querySelector("[data-qa-chat]")'), 'chat')
  await host.session.click(await host.session.element('[role="tablist"] button:nth-of-type(3)'))
  await waitFor(
    () => run<boolean>('return !!document.querySelector("[data-tab-view=qa]:not(.hidden)")'),
    'the AI 问答 tab',
  )
}

/** Types the question into the chat's input and presses Enter, as the user does. */
async function ask(question: string) {
  await host.session.sendKeys(await host.session.element('[data-qa-chat] textarea'), question)
  await host.session.sendKeys(await host.session.element('[data-qa-chat] textarea'), enter)
}

const stopShown = () =>
  run<boolean>('return !!document.querySelector(".ant-sender-actions-btn-loading-button")')

async function lastAnswerEnded(topicId: string) {
  return waitFor(async () => {
    const last = (await messagesOf(topicId)).at(-1)
    return last?.role === 'ai' && last.status !== 'streaming' ? last : undefined
  }, 'the answer to end')
}

const panelOpen = () =>
  run<string | null>(
    `const buttons = [...document.querySelectorAll('[data-qa-chat] [aria-expanded]')]
     return buttons.at(-1)?.getAttribute('aria-expanded') ?? null`,
  )

function emptySession(id: string, at: number): QASession {
  return { id, title: '', messages: [], createdAt: at, updatedAt: at }
}

function lectureTopic(id: string, title: string): Topic {
  return makeTopic({
    id,
    title,
    createdAt: 1_700_000_000_000,
    updatedAt: 1_700_000_000_000,
    qaSessions: [emptySession(`${id}-s1`, 1_700_000_000_000)],
    activeQASessionId: `${id}-s1`,
  })
}

async function screenshot(name: string) {
  mkdirSync(results, { recursive: true })
  writeFileSync(join(results, name), await host.session.screenshot())
}

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), 'orvanta-chat-e2e-'))
  fake = await startLlmFake()
  pixelServer = createServer((_request, response) => {
    pixelRequests += 1
    response.writeHead(404).end()
  })
  await new Promise<void>((done) => pixelServer.listen(0, '127.0.0.1', done))
  env = {
    ORVANTA_LLM_CHAT_ORIGIN: fake.origin,
    ORVANTA_LLM_RESPONSES_ORIGIN: fake.origin,
    ...registerLinkRecorder(),
  }
  host = await HostSession.start({ env })
  firstDataDir = host.dataDir
})

afterAll(async () => {
  await host?.stop()
  await fake?.close()
  await new Promise((done) => pixelServer?.close(done))
  if (work) rmSync(work, { recursive: true, force: true })
  // A restarted host runs on the first one's profile, which is then left to this test to remove.
  if (firstDataDir) rmSync(firstDataDir, { recursive: true, force: true })
})

beforeEach(() => fake.reset())

/** Streams `stages` as the next answer, releasing each once `seen` for the one before holds. */
async function streamStaged(
  form: 'chat' | 'responses',
  stages: Stage[],
  seen: (stage: number) => Promise<void>,
) {
  const staged = stagedReply(form, stages)
  fake.enqueue(staged.reply)
  return {
    async play() {
      for (let stage = 0; stage < stages.length; stage++) {
        await seen(stage)
        staged.release(stage + 1)
      }
    },
  }
}

describe('the chat in the real host', () => {
  it('streams think tags into the panel, then Markdown, code and a diagram drawn at the end', async () => {
    await openLibrary([lectureTopic('t1', '线性代数')])
    let openedByItself = false
    const stream = await streamStaged(
      'chat',
      [
        { deltas: richAnswer.thinking.slice(0, 2) },
        { deltas: richAnswer.thinking.slice(2) },
        { deltas: richAnswer.answer.slice(0, 5) },
        { deltas: richAnswer.answer.slice(5) },
      ],
      async (stage) => {
        if (stage === 0) {
          await waitFor(
            () => run<boolean>('return !!document.querySelector("[data-thinking]")'),
            'the reasoning',
          )
          openedByItself = (await panelOpen()) === 'true'
        }
        if (stage === 2) {
          await waitFor(
            () => run<boolean>(`return document.body.innerText.includes('Mermaid 图表生成中...')`),
            'the diagram placeholder',
          )
          expect(await panelOpen()).toBe('false')
          await screenshot('chat-host-streaming.png')
        }
      },
    )
    await ask('这节课的重点是什么？')
    await stream.play()

    const answer = await lastAnswerEnded('t1')
    expect(openedByItself).toBe(true)
    expect(answer).toMatchObject({ status: 'done', thinking: '先回顾课程结构，再挑出重点。' })
    const drawn = await waitFor(
      () =>
        run<number[] | null>(
          `const img = document.querySelector('[data-qa-chat] img[alt="Mermaid Chart"]')
           const box = img && decodeURIComponent(img.src).match(/viewBox="([^"]*)"/)
           return box ? box[1].split(' ').map(Number) : null`,
        ),
      'the drawn diagram',
    )
    // Labels measured as 0 (a scratch container out of layout) give an empty 16 x 16 picture.
    const [, , width, height] = drawn
    expect(width).toBeGreaterThan(200)
    expect(height).toBeGreaterThan(30)
    const code = await waitFor(
      () =>
        run<number>(
          `return document.querySelectorAll('[data-qa-chat] [data-code-lang="python"] code span').length`,
        ),
      'highlighted code',
    )
    expect(code).toBeGreaterThan(3)
    expect(fake.requests.at(-1)!.path).toBe('/v1/chat/completions')
    await screenshot('chat-host-answer.png')
  })

  it('opens a link with the desktop handler, shows raw HTML as text and a broken diagram as its error', async () => {
    const port = (pixelServer.address() as AddressInfo).port
    fake.chatAnswer =
      `参见 [讲义](https://example.com/rank?from=orvanta) 和 <img src=http://127.0.0.1:${port}/x ` +
      `onerror="document.title='hit'"> 图。\n\n\`\`\`mermaid\ngraph TD\n  A -->\n\`\`\`\n`
    await ask('有讲义吗？')
    await lastAnswerEnded('t1')
    const shown = await waitFor(
      () =>
        run<{ text: string; images: number } | null>(
          `const body = document.querySelector('[data-qa-chat] [data-role="ai"]:last-child')
           return body && body.textContent.includes('图。')
             ? { text: body.textContent, images: body.querySelectorAll('img').length } : null`,
        ),
      'the answer with raw HTML',
    )
    expect(shown.text).toContain(`<img src=http://127.0.0.1:${port}/x`)
    expect(shown.images).toBe(0)
    expect(await host.session.title()).not.toBe('hit')
    // A diagram that does not parse shows the error; the rest of the answer stands.
    await waitFor(
      () => run<boolean>(`return document.body.innerText.includes('Mermaid 语法错误或正在生成中')`),
      'the diagram error',
    )

    const before = await host.session.url()
    await host.session.click(
      await host.session.element('[data-qa-chat] [data-role="ai"]:last-child a[href]'),
    )
    await waitFor(() => recordedLinks().length > 0, 'the desktop handler to get the link')
    expect(recordedLinks()).toEqual(['https://example.com/rank?from=orvanta'])
    expect(await host.session.url()).toBe(before)
    expect(pixelRequests).toBe(0)
  })

  it('sends the current video frame with a question as an image part', async () => {
    // A short clip in the one player video element the page captures from.
    const clip = join(work, 'clip.mp4')
    execFileSync('ffmpeg', [
      ...['-hide_banner', '-loglevel', 'error', '-y'],
      ...['-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=15:duration=1'],
      ...['-c:v', 'libx264', '-pix_fmt', 'yuv420p', clip],
    ])
    await host.session.run(
      `async (base64) => {
        const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))
        const video = document.createElement('video')
        video.className = 'orvanta-player'
        video.muted = true
        video.src = URL.createObjectURL(new Blob([bytes], { type: 'video/mp4' }))
        document.body.prepend(video)
        await new Promise((done, fail) => {
          video.onloadeddata = done
          video.onerror = () => fail(new Error('the clip did not load'))
        })
      }`,
      readFileSync(clip).toString('base64'),
    )
    await host.session.click(await host.session.element('button[title="附带当前视频截图"]'))
    await waitFor(
      () => run<boolean>('return !!document.querySelector(\'img[alt="截图附件"]\')'),
      'the thumbnail',
    )
    await ask('画面里是什么？')
    await lastAnswerEnded('t1')

    const content = (fake.requests.at(-1)!.json as { messages: { content: unknown }[] })
      .messages[1]!.content as { type: string; image_url?: { url: string } }[]
    expect(content.map((part) => part.type)).toEqual(['text', 'image_url'])
    expect(content[1]!.image_url!.url).toMatch(/^data:image\/jpeg;base64,/)
    const question = (await messagesOf('t1')).at(-2)!
    expect(question.attachment).toBe(content[1]!.image_url!.url)
    expect(
      await run<boolean>(
        'return !document.querySelector(\'img[alt="截图附件"]\') && !!document.querySelector(\'img[alt="截图"]\')',
      ),
    ).toBe(true)
    await run('document.querySelector("video.orvanta-player").remove()')
  })

  it('keeps the text received when stopped, and ignores what arrives after', async () => {
    const staged = stagedReply('chat', [
      { deltas: ['已经收到的', '部分回答'] },
      { deltas: ['迟到'] },
    ])
    fake.enqueue(staged.reply)
    await ask('讲一个很长的例子')
    await waitFor(
      async () => (await messagesOf('t1')).at(-1)?.content === '已经收到的部分回答',
      'text',
    )
    await host.session.click(await host.session.element('.ant-sender-actions-btn-loading-button'))
    const answer = await lastAnswerEnded('t1')
    expect(answer).toMatchObject({ content: '已经收到的部分回答', status: 'done' })
    expect(await stopShown()).toBe(false)
    // What the host still forwards for the stopped request changes nothing, also once the next
    // answer has come through the same relay.
    staged.release(1)
    const stopped = (await messagesOf('t1')).at(-1)!
    await ask('再问一次')
    await lastAnswerEnded('t1')
    const after = await messagesOf('t1')
    expect(after.find((entry) => entry.id === stopped.id)).toEqual(stopped)
    expect(after.at(-1)!.content).toBe('你好，这是流式回答。')
  })

  it('keeps writing a streaming answer to its own topic when another topic is opened', async () => {
    await openLibrary([lectureTopic('a', '第一讲'), lectureTopic('b', '第二讲')])
    const staged = stagedReply('chat', [{ deltas: ['第一讲的'] }, { deltas: ['回答。'] }])
    fake.enqueue(staged.reply)
    await ask('第一讲讲了什么？')
    await waitFor(async () => (await messagesOf('a')).at(-1)?.content === '第一讲的', 'text')

    await host.session.click(await host.session.element('[data-topic-id="b"]'))
    await waitFor(async () => (await storedLibrary()).activeTopicId === 'b', 'topic b open')
    // The view's sending state belongs to no topic: b waits for a's answer too.
    expect(await stopShown()).toBe(true)
    staged.release(1)
    const answer = await lastAnswerEnded('a')
    expect(answer.content).toBe('第一讲的回答。')
    expect(await messagesOf('b')).toEqual([])
    await waitFor(async () => !(await stopShown()), 'sending to end')
    expect(
      await run<string>('return document.querySelector("[data-qa-chat]").innerText'),
    ).toContain('还没有问答记录，先问一个问题试试')
  })

  it('shows responses-form reasoning in the panel, apart from the answer', async () => {
    await openLibrary([lectureTopic('r', '第三讲')], '/api/llm/responses')
    let openedByItself = false
    const stream = await streamStaged(
      'responses',
      [{ reasoning: ['先看', '大纲。'] }, { deltas: ['结论是', '秩等于主元数。'] }],
      async (stage) => {
        if (stage !== 0) return
        await waitFor(
          () => run<boolean>(`return document.body.innerText.includes('先看大纲。')`),
          'the reasoning summary',
        )
        openedByItself = (await panelOpen()) === 'true'
      },
    )
    await ask('结论是什么？')
    await stream.play()
    const answer = await lastAnswerEnded('r')
    expect(openedByItself).toBe(true)
    expect(answer).toMatchObject({
      content: '结论是秩等于主元数。',
      thinking: '先看大纲。',
      status: 'done',
    })
    await waitFor(async () => (await panelOpen()) === 'false', 'the panel to close')
    expect(fake.requests.at(-1)!.path).toBe('/api/v3/responses')
  })

  it.each([
    [
      'a relay path the host refuses',
      '/api/llm/unknown',
      '抱歉，这次回答失败：AI 问答调用失败，请稍后重试。',
    ],
    ['an upstream 401', '/api/llm/chat/completions', '抱歉，这次回答失败：upstream 401: '],
  ])('reads %s as a failed answer', async (_case, url, text) => {
    fake.apiKey = 'key-the-page-does-not-have'
    await openLibrary([lectureTopic('f', '第四讲')], url)
    await ask('会失败吗？')
    const answer = await lastAnswerEnded('f')
    expect(answer.status).toBe('error')
    expect(answer.content.startsWith(text)).toBe(true)
    await waitFor(
      () => run<boolean>(`return document.body.innerText.includes(arguments[0])`, text.trim()),
      'the failure on screen',
    )
  })

  it('answers in the session it shows when the stored active session id names none', async () => {
    const at = 1_700_000_000_000
    const said = (id: string, role: QAMessage['role'], content: string): QAMessage => ({
      id,
      createdAt: at,
      role,
      content,
      format: role === 'ai' ? 'markdown' : 'plain',
      status: 'done',
    })
    // Stored first but updated earlier: a stream into an older session moves its time only.
    const older = { ...emptySession('older', at), messages: [said('o1', 'user', '旧会话的问题')] }
    const newer = {
      ...emptySession('newer', at + 60_000),
      messages: [said('n1', 'user', '最近的问题'), said('n2', 'ai', '最近的回答')],
    }
    await openLibrary([
      { ...lectureTopic('st', '第六讲'), qaSessions: [older, newer], activeQASessionId: 'gone' },
    ])
    const chatText = () => run<string>('return document.querySelector("[data-qa-chat]").innerText')
    await waitFor(async () => (await chatText()).includes('最近的回答'), 'the newest session')

    await ask('接着上次问')
    const sessions = await waitFor(async () => {
      const topic = (await storedLibrary()).topics.find((entry) => entry.id === 'st')
      const holding = topic?.qaSessions.find((entry) =>
        entry.messages.some((m) => m.content === '接着上次问'),
      )
      return holding?.messages.at(-1)?.status === 'done' ? topic!.qaSessions : undefined
    }, 'the answer in the session of its question')
    expect(sessions.map((entry) => [entry.id, entry.messages.map((m) => m.content)])).toEqual([
      ['older', ['旧会话的问题']],
      ['newer', ['最近的问题', '最近的回答', '接着上次问', '你好，这是流式回答。']],
    ])
    expect(fake.requests.at(-1)!.userText).toContain(
      '用户：最近的问题\nAI：最近的回答\n用户：接着上次问',
    )
    await waitFor(
      async () => (await chatText()).includes('你好，这是流式回答。'),
      'the answer shown',
    )
    expect(await chatText()).not.toContain('旧会话的问题')
    expect((await storedLibrary()).topics[0]!.activeQASessionId).toBe('newer')
    await screenshot('chat-host-stale-session.png')
  })

  it('keeps the sessions and their messages over a restart', async () => {
    await openLibrary([lectureTopic('k', '第五讲')])
    await ask('第一问')
    await lastAnswerEnded('k')
    await host.session.click(await host.session.element('[data-chat-action="new-session"]'))
    await waitFor(async () => (await messagesOf('k')).length === 0, 'a new session')
    await ask('第二问')
    await lastAnswerEnded('k')

    await host.stop({ keepData: true })
    host = await HostSession.start({ dataDir: host.dataDir, env })
    await showChatTab()
    expect(
      await run<string>('return document.querySelector("[data-qa-chat]").innerText'),
    ).toContain('第二问')
    await host.session.click(await host.session.element('[data-chat-action="history"]'))
    const entries = await run<number>(
      'return document.querySelectorAll(\'[data-qa-chat] [role="menuitem"]\').length',
    )
    expect(entries).toBe(2)
    const sessions = (await storedLibrary()).topics[0]!.qaSessions
    expect(sessions.map((entry) => entry.messages.map((m) => m.content))).toEqual([
      ['第二问', '你好，这是流式回答。'],
      ['第一问', '你好，这是流式回答。'],
    ])
  })
})
