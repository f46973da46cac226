// Runs inside the real host's web view: one long answer streamed piece by piece into the chat view
// over a library of ten two-hour lectures. Each piece is timed on the page's thread from the write
// to the drawn answer (split, store write with its whole-library save, render, layout), and the
// bare `updateQAMessage` of the same fields with no view attached is timed beside it.
import { flushSync } from 'react-dom'
import { createRoot, type Root } from 'react-dom/client'
import { addQuestion, writeAnswer, type AnswerTarget } from '../../web/chat/chatSend'
import { QAChatView } from '../../web/chat/QAChatView'
import { splitStreamingThink } from '../../web/chat/thinkText'
import { UiKitProvider } from '../../web/shell/UiKitProvider'
import { storageKeys } from '../../web/store/keys'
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

// A task after everything the write scheduled so far: React's render of the kit's streamed text
// runs in such a task.
const nextTask = () =>
  new Promise<void>((resolve) => {
    const channel = new MessageChannel()
    channel.port1.onmessage = () => resolve()
    channel.port2.postMessage(null)
  })

function newAnswer(topicId: string): AnswerTarget {
  useTopicStore.getState().createQASession(topicId)
  const target = addQuestion(topicId, '请总结本节课的重点。', undefined)
  if (!target) throw new Error('the question was not added')
  return target
}

/** The view's render of the kit's streamed text runs in a task after the write. */
async function timedViewWrite(target: AnswerTarget, raw: string, panel: HTMLElement) {
  const start = performance.now()
  flushSync(() => writeAnswer(target, raw, '', 'streaming'))
  await nextTask()
  void panel.offsetHeight
  return performance.now() - start
}

/**
 * The benchmark's page side, driven a batch at a time so that no single call runs for long: a
 * library of ten lectures, the chat view in a right-panel-sized box, one answer at a time.
 */
export function createChatBench(lectureCount = 10) {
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
  let raw = ''

  return {
    pieces: pieces.length,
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
      raw = ''
    },
    /** Streams pieces `from` to `to` (exclusive) into the answer; ms for each. */
    async viewPieces(from: number, to: number): Promise<number[]> {
      const times: number[] = []
      for (const piece of pieces.slice(from, to)) {
        raw += piece
        times.push(await timedViewWrite(target!, raw, panel))
      }
      return times
    },
    /** Ends the answer and takes the view away, so that the bare writes have no listener. */
    endView() {
      writeAnswer(target!, raw, '', 'done')
      root?.unmount()
    },
    /** Starts an answer for the bare writes; the view must be away, so that nothing listens. */
    startBare() {
      target = newAnswer(topicId)
      raw = ''
    },
    /**
     * Pieces `from` to `to` through the bare store action, split beforehand, one a task as a
     * stream gives them; ms for each write.
     */
    async barePieces(from: number, to: number): Promise<number[]> {
      const { updateQAMessage } = useTopicStore.getState()
      const times: number[] = []
      for (const piece of pieces.slice(from, to)) {
        raw += piece
        const { answer, thinking } = splitStreamingThink(raw)
        const patch = {
          content: answer,
          thinking,
          status: 'streaming',
          format: 'markdown',
        } as const
        const start = performance.now()
        updateQAMessage(topicId, target!.sessionId, target!.answerId, patch)
        times.push(performance.now() - start)
        await nextTask()
      }
      return times
    },
    storedChars() {
      const storage =
        (window as { __ORVANTA_STORAGE__?: Storage }).__ORVANTA_STORAGE__ ?? localStorage
      return storage.getItem(storageKeys.topicStore)?.length ?? 0
    },
  }
}
