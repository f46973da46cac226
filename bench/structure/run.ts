// Structure benchmark: a 300-node mind map laid out and mounted, and a large course exported to
// both formats, each beside its reference in the same page and run, in Chromium and in the host.
//   make host
//   xvfb-run -a -s "-screen 0 1600x1000x24" npx jiti bench/structure/run.ts
import { execFileSync } from 'node:child_process'
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { buildMindmapGraph } from '../../web/course/mindmapGraph'
import type { MindmapGraph } from '../../web/store/types'
import { loadAverage, median, spread } from '../common/proc'
import { buildPageScript } from '../../tests/e2e/fixtures/pageScript'

const rounds = Number(process.env.BENCH_ROUNDS ?? 15)
const mounts = Number(process.env.BENCH_MOUNTS ?? 5)
const cards = 40
const line = (text: string) => process.stdout.write(`${text}\n`)
const ms = (value: number) => `${value.toFixed(1)} ms`
const ratio = (value: number) => `${value.toFixed(2)}×`

const binary = resolve(process.env.ORVANTA_BINARY ?? 'build/orvanta-automation')
if (!existsSync(binary)) throw new Error(`no host binary at ${binary} (make host)`)
if (!process.env.DISPLAY) throw new Error('no display: run under xvfb-run -a')
process.env.ORVANTA_BINARY = binary
const { HostSession } = await import('../../tests/e2e/harness/host')
const { launchChromium } = await import('../../tests/e2e/harness/browser')

const clock = (seconds: number) =>
  [Math.floor(seconds / 3600), Math.floor(seconds / 60) % 60, seconds % 60]
    .map((part) => String(part).padStart(2, '0'))
    .join(':')
const words = '矩阵 的秩 与 线性 无关 特征值 分解 正交 投影 最小二乘 行列式 向量空间'.split(' ')
const phrase = (i: number, length: number) =>
  Array.from({ length }, (_, k) => words[(i * 7 + k * 3) % words.length]).join('')

// A root, 12 chapters and 24 points under each: 301 boxes of uneven label length.
const mindmap: MindmapGraph = buildMindmapGraph(
  [
    { id: 'root', label: '线性代数 全部课程', parentId: null },
    ...Array.from({ length: 12 }, (_, c) => [
      { id: `c${c}`, label: `第 ${c + 1} 章 ${phrase(c, 3)}`, parentId: 'root' },
      ...Array.from({ length: 24 }, (_, p) => ({
        id: `c${c}p${p}`,
        label: phrase(c * 24 + p, 1 + ((c + p) % 9)),
        parentId: `c${c}`,
      })),
    ]).flat(),
  ],
  [],
)

// Two hours: 40 chapters of 6 points with 2 explanations each, a point every 30 s.
const outline = JSON.stringify(
  Array.from({ length: 40 }, (_, c) => ({
    time: clock(c * 180),
    title: `第 ${c + 1} 部分 ${phrase(c, 3)}`,
    details: Array.from({ length: 6 }, (_, d) => ({
      time: clock(c * 180 + d * 30),
      content: `${phrase(c * 6 + d, 8)}，这一点在 [${clock(c * 180 + d * 30)}] 前后讲到`,
      subDetails: [phrase(c + d, 4), phrase(c * d, 5)],
    })),
  })),
)

const work = mkdtempSync(join(tmpdir(), 'orvanta-structure-bench-'))
// Noisy 960 × 540 frames, as large as real captured lecture frames.
execFileSync('ffmpeg', [
  ...['-hide_banner', '-loglevel', 'error', '-y'],
  ...['-f', 'lavfi', '-i', 'testsrc2=size=960x540:rate=1,noise=alls=8:allf=t'],
  ...['-frames:v', String(cards), '-q:v', '4', join(work, 'frame%02d.jpg')],
])
const notes = Array.from({ length: cards }, (_, i) => {
  const image = `data:image/jpeg;base64,${readFileSync(join(work, `frame${String(i + 1).padStart(2, '0')}.jpg`)).toString('base64')}`
  const label = clock(i * 180).slice(3)
  return (
    `<h2>第 ${i + 1} 部分</h2><p>${phrase(i, 12)} <span data-type="timestampTag" data-seconds="${i * 180}" data-time-label="${label}"></span> ` +
    `<mark data-color="#fef08a">${phrase(i, 3)}</mark> 与 <strong>${phrase(i + 1, 2)}</strong></p>` +
    `<ul><li><p>${phrase(i, 6)}</p></li><li><p>${phrase(i + 2, 5)}</p></li></ul>` +
    `<div data-type="snapshotCard" data-seconds="${i * 180}" data-time-label="${label}" data-image-src="${image}"><img src="${image}"></div>`
  )
}).join('')

const global = 'orvantaStructureBench'
const script = await buildPageScript('bench/structure/page.tsx', global)
const style =
  readFileSync(resolve('node_modules/@xyflow/react/dist/style.css'), 'utf8') +
  readFileSync(resolve('web/styles/structure.css'), 'utf8')

type Evaluate = <T>(fn: string, ...args: unknown[]) => Promise<T>

interface Figures {
  layout: { ours: number; dagre: number }[]
  mount: number[]
  exports: { markdown: number; turndown: number; html: number; marked: number }[]
  sizes: { notesBytes: number; outlineBytes: number }
}

async function measure(evaluate: Evaluate): Promise<Figures> {
  await evaluate(
    `(script, style, name) => {
      if (!window[name]) (0, eval)(script)
      const tag = document.createElement('style')
      tag.textContent = style
      document.head.append(tag)
    }`,
    script,
    style,
    global,
  )
  const mount: number[] = []
  let sizes: unknown
  for (let i = 0; i < mounts; i++) {
    const result = await evaluate<{ ms: number; sizes: unknown }>(
      `(name, graph) => window[name].mountToVisible(graph)`,
      global,
      mindmap,
    )
    mount.push(result.ms)
    sizes = result.sizes
  }
  const layout: Figures['layout'] = []
  for (let i = 0; i < rounds; i++)
    layout.push(
      await evaluate(
        `(name, graph, sizes, first) => window[name].layoutRound(graph, sizes, first)`,
        global,
        mindmap,
        sizes,
        i % 2 === 0,
      ),
    )
  const prepared = await evaluate<Figures['sizes']>(
    `(name, outline, notes, graph) => window[name].prepareCourse('线性代数 全部课程', outline, notes, graph)`,
    global,
    outline,
    notes,
    mindmap,
  )
  const exports: Figures['exports'] = []
  for (let i = 0; i < rounds; i++)
    exports.push(
      await evaluate(`(name, first) => window[name].exportRound(first)`, global, i % 2 === 0),
    )
  return { layout, mount, exports, sizes: prepared }
}

let failed = false
function report(where: string, figures: Figures) {
  const layoutRatios = figures.layout.map((r) => r.ours / r.dagre)
  const markdownRatios = figures.exports.map((r) => r.markdown / r.turndown)
  const htmlRatios = figures.exports.map((r) => r.html / r.marked)
  const goals = [
    ['layout pass ≤ 1.3 × dagre', median(layoutRatios) <= 1.3],
    ['mount to visible < 500 ms', median(figures.mount) < 500],
    ['Markdown ≤ 1.5 × turndown', median(markdownRatios) <= 1.5],
    ['HTML ≤ 1.5 × marked + parse', median(htmlRatios) <= 1.5],
    ['Markdown under 1 s', median(figures.exports.map((r) => r.markdown)) < 1000],
    ['HTML under 1 s', median(figures.exports.map((r) => r.html)) < 1000],
  ] as const
  line(`\n${where} (min / median / max over ${rounds} rounds, ${mounts} mounts)`)
  line(
    `  301-box map, layout pass:   ours ${spread(
      figures.layout.map((r) => r.ours),
      ms,
    )}`,
  )
  line(
    `                              dagre alone ${spread(
      figures.layout.map((r) => r.dagre),
      ms,
    )}`,
  )
  line(`                              ratio ${spread(layoutRatios, ratio)}`)
  line(`  mount to every box shown:   ${spread(figures.mount, ms)}`)
  line(
    `  course export (${(figures.sizes.notesBytes / 1e6).toFixed(1)} MB notes, ${(figures.sizes.outlineBytes / 1e3).toFixed(0)} kB outline):`,
  )
  line(
    `    Markdown ${spread(
      figures.exports.map((r) => r.markdown),
      ms,
    )}`,
  )
  line(
    `    turndown alone ${spread(
      figures.exports.map((r) => r.turndown),
      ms,
    )}   ratio ${spread(markdownRatios, ratio)}`,
  )
  line(
    `    HTML ${spread(
      figures.exports.map((r) => r.html),
      ms,
    )}`,
  )
  line(
    `    marked + one parse of the notes ${spread(
      figures.exports.map((r) => r.marked),
      ms,
    )}   ratio ${spread(htmlRatios, ratio)}`,
  )
  for (const [goal, met] of goals) {
    line(`  ${met ? 'met   ' : 'MISSED'} ${goal}`)
    if (!met) failed = true
  }
}

try {
  line(`load average ${loadAverage()}`)
  const browser = await launchChromium()
  try {
    const page = await browser.newPage({ viewport: { width: 1440, height: 900 } })
    await page.setContent('<!doctype html><html lang="zh-CN"><body></body></html>')
    report(
      'Chromium',
      await measure((fn, ...args) =>
        page.evaluate(
          ([source, list]) => (0, eval)(source as string)(...(list as unknown[])),
          [fn, args],
        ),
      ),
    )
  } finally {
    await browser.close()
  }
  const host = await HostSession.start()
  try {
    report('host web view', await measure((fn, ...args) => host.session.run(fn, ...args)))
  } finally {
    await host.stop()
  }
  line(`load average ${loadAverage()}`)
} finally {
  rmSync(work, { recursive: true, force: true })
}
process.exit(failed ? 1 : 0)
