// Runs inside the real host's web view: one long answer streamed into the chat view over a library
// of ten two-hour lectures, a few pieces a frame, as a model's stream outruns the frames. Each
// drawn frame is timed on the page's thread from its start to the drawn answer (the pieces handed
// over, the split, the drawing of the answer, the store write with its library save in the frames
// that store it, render, layout), and the bare `updateQAMessage` of the same fields, once a frame
// with no view attached, is timed beside it.
// First, as in the page's entry: React's scheduler picks its task queue as it loads.
import { queueTask } from '../../web/common/pageTasks'
import { flushSync } from 'react-dom'
import { createRoot, type Root } from 'react-dom/client'
import {
  addQuestion,
  createAnswerStream,
  type AnswerStream,
  type AnswerTarget,
} from '../../web/chat/chatSend'
import { QAChatView } from '../../web/chat/QAChatView'
import { splitStreamingThink } from '../../web/chat/thinkText'
import { UiKitProvider } from '../../web/shell/UiKitProvider'
import { useTopicStore } from '../../web/store/topicStore'
import { makeLecture } from '../store/lecture'

const pieceCount = 2000
const pieceChars = 4

/** An 8,000-character answer: a think block, prose, a table and a code block, cut into pieces. */
export function answerPieces(): string[] {
  const think = `<think>${'先回顾本节的推导顺序，再对照讲义核对每个结论是否成立。'.repeat(12)}</think>`
  const prose = (n: number) =>
    `第 ${n} 段：矩阵的秩等于其行阶梯形中非零行的数目，因此**秩**刻画了线性无关的列的个数。\n\n`
  const table = [
    '| 概念 | 定义 | 例子 |',
    '| --- | --- | --- |',
    ...Array.from({ length: 12 }, (_, i) => `| 概念${i} | 定义内容${i} | 例子${i} |`),
  ].join('\n')
  const code = [
    '```python',
    ...Array.from({ length: 30 }, (_, i) => `rank_${i} = np.linalg.matrix_rank(A[:${i + 1}])`),
    '```',
  ].join('\n')
  let text = `${think}\n## 本节要点\n\n`
  for (let n = 1; n <= 12; n++) text += prose(n)
  text += `${table}\n\n${code}\n\n`
  for (let n = 13; text.length < pieceCount * pieceChars; n++) text += prose(n)
  text = text.slice(0, pieceCount * pieceChars)
  return Array.from({ length: pieceCount }, (_, i) =>
    text.slice(i * pieceChars, (i + 1) * pieceChars),
  )
}

const nextFrame = () => new Promise<number>((resolve) => requestAnimationFrame(resolve))

// React's work that a write queued (a render, the Markdown kit's effect-driven second render) runs
// in the page's tasks; two tasks later it is done.
const settled = () => new Promise<void>((resolve) => queueTask(() => queueTask(() => resolve())))

function newAnswer(topicId: string): AnswerTarget {
  useTopicStore.getState().createQASession(topicId)
  const target = addQuestion(topicId, '请总结本节课的重点。', undefined)
  if (!target) throw new Error('the question was not added')
  return target
}

// The chat stores a streaming answer now and then, not every frame: the frames that did, timed,
// and each of its store writes on its own (the action with its library save).
let storeWrites = 0
useTopicStore.subscribe(() => void storeWrites++)
const storedFrames: number[] = []
const storeTimes: number[] = []
const { updateQAMessage } = useTopicStore.getState()
const timedUpdateQAMessage: typeof updateQAMessage = (...args) => {
  const start = performance.now()
  try {
    updateQAMessage(...args)
  } finally {
    storeTimes.push(performance.now() - start)
  }
}

/**
 * One drawn frame: `feed` hands this frame's pieces over, the product writes them in the frame
 * (its own frame callback, asked for by the first piece), and the frame is done once React's
 * queued work has run and the layout stands. From the frame's start, plus the time of handing over.
 */
async function timedFrame(feed: () => void, panel: HTMLElement): Promise<number> {
  const writesBefore = storeWrites
  let start = 0
  // Asked for before the product's, so it runs first in the same frame.
  requestAnimationFrame(() => (start = performance.now()))
  const handed = performance.now()
  feed()
  const handing = performance.now() - handed
  await nextFrame()
  const written = performance.now()
  await settled()
  void panel.offsetHeight
  const end = performance.now()
  phases.written += written - start
  phases.after += end - written
  const time = handing + end - start
  if (storeWrites !== writesBefore) storedFrames.push(time)
  return time
}

// Where the frames' time went since the view started, summed: from the frame's start to the end of
// the chat's own frame callback (split, store write and save, render), and after it (React's
// queued work, the kit's second render, layout).
const phases = { written: 0, after: 0 }

/** What the page asked of MessagePorts, counted by the runner from before the page's code. */
interface PortTraffic {
  channels: number
  messages: number
}
const portTraffic = (): PortTraffic =>
  (window as { orvantaPortTraffic?: PortTraffic }).orvantaPortTraffic ?? {
    channels: 0,
    messages: 0,
  }

/**
 * The benchmark's page side, driven a batch at a time so that no single call runs for long: a
 * library of ten lectures, the chat view in a right-panel-sized box, one answer at a time, fed
 * `perFrame` pieces a frame.
 */
export function createChatBench(lectureCount = 10, perFrame = 4) {
  const lectures = Array.from({ length: lectureCount }, (_, i) => makeLecture(i))
  const topicId = lectures[0]!.id
  useTopicStore.setState({ topics: lectures, activeTopicId: topicId })
  const pieces = answerPieces()
  const panel = document.createElement('div')
  panel.style.cssText =
    'position:fixed;top:0;right:0;width:420px;height:100vh;z-index:1000;background:#fff'
  document.body.append(panel)
  let root: Root | undefined
  let target: AnswerTarget | undefined
  let stream: AnswerStream | undefined
  let raw = ''
  let traffic = portTraffic()

  return {
    pieces: pieces.length,
    perFrame,
    answerChars: pieces.join('').length,
    lectures: lectures.length,
    userAgent: navigator.userAgent,
    /** Mounts the chat view and starts a new answer. */
    startView() {
      root = createRoot(panel)
      flushSync(() =>
        root!.render(
          <UiKitProvider>
            <QAChatView />
          </UiKitProvider>,
        ),
      )
      target = newAnswer(topicId)
      stream = createAnswerStream(target)
      traffic = { ...portTraffic() }
      phases.written = 0
      phases.after = 0
      storedFrames.length = 0
      storeTimes.length = 0
      // The chat reads the action from the store at each write.
      useTopicStore.setState({ updateQAMessage: timedUpdateQAMessage })
    },
    /** Streams pieces `from` to `to` (exclusive) into the answer; ms for each drawn frame. */
    async viewFrames(from: number, to: number): Promise<number[]> {
      const times: number[] = []
      for (let at = from; at < to; at += perFrame) {
        const frame = pieces.slice(at, Math.min(at + perFrame, to))
        times.push(await timedFrame(() => frame.forEach((piece) => stream!.delta(piece)), panel))
      }
      return times
    },
    /** Time of the frames since the view started: in the chat's frame callback, and after it. */
    phases: () => ({ ...phases }),
    /** The times of the frames since the view started in which the answer was stored. */
    storedFrames: () => [...storedFrames],
    /** Each store write of the answer since the view started, ms. */
    storeTimes: () => [...storeTimes],
    /** MessagePort channels made and messages posted since the view started. */
    viewTraffic(): PortTraffic {
      const now = portTraffic()
      return {
        channels: now.channels - traffic.channels,
        messages: now.messages - traffic.messages,
      }
    },
    /** Ends the answer and takes the view away, so that the bare writes have no listener. */
    endView() {
      stream!.end('done', '')
      useTopicStore.setState({ updateQAMessage })
      root?.unmount()
    },
    /** Starts an answer for the bare writes; the view must be away, so that nothing listens. */
    startBare() {
      target = newAnswer(topicId)
      raw = ''
    },
    /**
     * The same frames through the bare store action, split beforehand, one write a frame; ms for
     * each write.
     */
    async bareFrames(from: number, to: number): Promise<number[]> {
      const { updateQAMessage } = useTopicStore.getState()
      const times: number[] = []
      for (let at = from; at < to; at += perFrame) {
        raw += pieces.slice(at, Math.min(at + perFrame, to)).join('')
        const { answer, thinking } = splitStreamingThink(raw)
        const patch = {
          content: answer,
          thinking,
          status: 'streaming',
          format: 'markdown',
        } as const
        await nextFrame()
        const start = performance.now()
        updateQAMessage(topicId, target!.sessionId, target!.answerId, patch)
        times.push(performance.now() - start)
      }
      return times
    },
  }
}
