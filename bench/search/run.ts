// Global search benchmark in the real host: one real keystroke to painted results, for a common
// single character and for a rare word, over a library of 40 full lectures, beside a bare
// lower-cased indexOf loop over the same texts driven by the same keystroke, in the same run.
//   xvfb-run -a -s "-screen 0 1600x1000x24" npx jiti bench/search/run.ts
import { existsSync } from 'node:fs'
import { resolve } from 'node:path'
import { loadAverage, median, spread } from '../common/proc'
import { makeLecture } from '../store/lecture'
import { readLibraryText, seedLibrary } from '../../tests/e2e/harness/storedLibrary'

const rounds = Number(process.env.BENCH_ROUNDS ?? 7)
const lectures = 40
const goals = { rareRatio: 2, commonMs: 100 }
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))
const line = (text: string) => process.stdout.write(`${text}\n`)

const binary = resolve(process.env.ORVANTA_BINARY ?? 'build/orvanta-automation')
if (!existsSync(binary)) throw new Error(`no host binary at ${binary} (make host)`)
if (!process.env.DISPLAY) throw new Error('no display: run under xvfb-run -a')
process.env.ORVANTA_BINARY = binary
const { HostSession } = await import('../../tests/e2e/harness/host')
const { pressKeys, xdotool } = await import('../../tests/e2e/harness/desktop')

// The rare word stands in two segments and one note of the whole library.
const rareWord = 'eigenface'
const library = Array.from({ length: lectures }, (_, i) => {
  const lecture = makeLecture(i)
  if (i === 7 || i === 31) {
    const segment = lecture.transcripts[300 + i]!
    segment.text = `${segment.text}${rareWord}方法`
  }
  if (i === 23) lecture.notes += `<p>复习 ${rareWord} 与主成分分析</p>`
  return lecture
})

// A case: what the field holds before the key, and the key typed.
const cases = {
  common: { before: '', key: '的' },
  rare: { before: rareWord.slice(0, -1), key: rareWord.slice(-1) },
}
type CaseName = keyof typeof cases
type Target = 'search' | 'bare'

const host = await HostSession.start()
const page = <T>(script: string, ...args: unknown[]) => host.session.execute<T>(script, ...args)

async function until(what: string, probe: () => Promise<boolean>, ms = 60_000) {
  const end = Date.now() + ms
  while (!(await probe().catch(() => false))) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
    await sleep(20)
  }
}

// In the page: the reference, a plain field whose input handler runs the bare loop over the same
// texts (titles, stored outlines, notes text, segments) and writes the hit count; and a probe that
// takes, per target, the time from the key reaching the page to that target's DOM changing
// ("committed") and to the task after the next animation frame ("painted": the frame holding the
// change has been drawn by then).
const install = `
  const library = JSON.parse(arguments[0]).state.topics
  const texts = []
  for (const topic of library) {
    texts.push(topic.title, topic.outline)
    texts.push(new DOMParser().parseFromString(topic.notes, 'text/html').body.textContent)
    for (const segment of topic.transcripts) texts.push(segment.text)
  }
  const bare = document.createElement('div')
  bare.style.cssText = 'position:fixed;left:8px;bottom:8px;z-index:1000;background:#fff;padding:4px'
  bare.innerHTML = '<input data-bench="bare"> <span data-bench="count"></span>'
  document.body.append(bare)
  const input = bare.querySelector('input')
  const count = bare.querySelector('span')
  const state = { target: null, keyAt: null, reading: null, hits: null, loopMs: null }
  window.__searchBench = state
  input.addEventListener('input', () => {
    const started = performance.now()
    const q = input.value.toLowerCase()
    let hits = 0
    if (q.trim() !== '') for (const text of texts) if (text.toLowerCase().indexOf(q) !== -1) hits++
    state.loopMs = performance.now() - started
    state.hits = hits
    count.textContent = String(hits)
  })
  const roots = { search: document.querySelector('[data-global-search]'), bare }
  for (const [target, root] of Object.entries(roots))
    new MutationObserver(() => {
      if (state.target !== target || state.keyAt === null) return
      const at = state.keyAt
      state.keyAt = null
      const committed = performance.now() - at
      requestAnimationFrame(() => {
        const channel = new MessageChannel()
        channel.port1.onmessage = () => {
          state.reading = { committed, painted: performance.now() - at }
        }
        channel.port2.postMessage(0)
      })
    }).observe(root, { subtree: true, childList: true, characterData: true })
  // Taken when the key reaches the page, before any of its listeners: the event's own time stamp
  // comes from the display server's clock.
  window.addEventListener('keydown', () => { state.keyAt = performance.now() }, true)
  return texts.length
`

const fieldOf: Record<Target, string> = {
  search: '[data-global-search] input',
  bare: 'input[data-bench="bare"]',
}

// Puts `text` into a target's field as typing would (the controlled search field included) and
// waits until the results for it are drawn; then readies the probe for the next key.
async function prepare(target: Target, text: string) {
  await page(
    `const input = document.querySelector(arguments[0])
     Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, arguments[1])
     input.dispatchEvent(new Event('input', { bubbles: true }))
     input.focus()
     Object.assign(window.__searchBench, { target: arguments[2], keyAt: null, reading: null })`,
    fieldOf[target],
    text,
    target,
  )
  await until('the field focused and drawn', () =>
    host.session.run<boolean>(
      `(selector) => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() =>
         done(document.activeElement === document.querySelector(selector)))))`,
      fieldOf[target],
    ),
  )
  await sleep(150)
}

type Reading = { committed: number; painted: number }

let retries = 0

// A key the display server dropped (xdotool remaps a key code for "的") is typed again.
async function measure(name: CaseName, target: Target): Promise<Reading> {
  const { before, key } = cases[name]
  for (let attempt = 0; ; attempt++) {
    await prepare(target, before)
    await xdotool('type', key)
    const painted = await until(
      `${name} ${target} painted`,
      () => page<boolean>('return window.__searchBench.reading !== null'),
      10_000,
    ).then(
      () => true,
      () => false,
    )
    const typed = await page<string>(
      'return document.querySelector(arguments[0]).value',
      fieldOf[target],
    )
    if (painted && typed === before + key)
      return page<Reading>('return window.__searchBench.reading')
    if (attempt === 2)
      throw new Error(`${name} ${target}: the field holds ${JSON.stringify(typed)}`)
    retries += 1
  }
}

const fixed = (digits: number) => (value: number) => value.toFixed(digits)

try {
  await until('the page', () => page<boolean>('return !!window.__ORVANTA_STORAGE__'))
  const libraryText = JSON.stringify({
    state: { topics: library, activeTopicId: null },
    version: 6,
  })
  await seedLibrary(host, libraryText)
  await page(
    `window.__ORVANTA_STORAGE__.setItem('orvanta-app-storage', arguments[0])
     location.reload()`,
    JSON.stringify({ state: { performanceTier: process.env.BENCH_TIER ?? 'high' }, version: 0 }),
  )
  await sleep(300)
  await host.waitForPage()
  await until('the library', () =>
    page<boolean>(`return document.querySelectorAll('[data-topic-id]').length > 0`),
  )
  const loadBefore = loadAverage()
  await pressKeys(['ctrl+k'])
  await until('the search open', () =>
    page<boolean>('return document.activeElement?.closest("[data-global-search]") !== null'),
  )
  const texts = await page<number>(install, await readLibraryText(host))

  const figures: Record<CaseName, Record<Target, Reading[]>> = {
    common: { search: [], bare: [] },
    rare: { search: [], bare: [] },
  }
  const hits: Record<CaseName, number> = { common: 0, rare: 0 }
  const loopMs: Record<CaseName, number[]> = { common: [], rare: [] }
  // A first pass of each, not in the rounds: the page's first search reads every topic's notes
  // and lower-cases its texts once (cached by record); that first key is shown on its own.
  const first = await measure('common', 'search')
  await measure('common', 'bare')
  for (const target of ['search', 'bare'] as const) await measure('rare', target)
  for (let round = 0; round < rounds; round++) {
    const names = round % 2 === 0 ? (['common', 'rare'] as const) : (['rare', 'common'] as const)
    const targets = round % 2 === 0 ? (['search', 'bare'] as const) : (['bare', 'search'] as const)
    for (const name of names)
      for (const target of targets) {
        figures[name][target].push(await measure(name, target))
        if (target === 'bare') {
          const state = await page<{ hits: number; loopMs: number }>('return window.__searchBench')
          hits[name] = state.hits
          loopMs[name].push(state.loopMs)
        }
      }
  }
  const loadAfter = loadAverage()

  line(
    `search benchmark: ${lectures} lectures (${(libraryText.length / 2 ** 20).toFixed(1)} MiB library, ${texts} texts), ${rounds} rounds`,
  )
  line(`load average before ${loadBefore}, after ${loadAfter}; figures are min / median / max`)
  line(
    `first search of the page (common): key to committed ${first.committed.toFixed(1)} ms, to painted ${first.painted.toFixed(1)} ms`,
  )
  if (retries > 0) line(`${retries} keys typed again after the display server dropped them`)
  const painted = (name: CaseName, target: Target) => figures[name][target].map((r) => r.painted)
  const ratios = (name: CaseName) =>
    painted(name, 'search').map((value, i) => value / painted(name, 'bare')[i]!)
  for (const name of ['common', 'rare'] as const) {
    const { before, key } = cases[name]
    line(`${name} (${JSON.stringify(before + key)}, ${hits[name]} texts hit):`)
    for (const target of ['search', 'bare'] as const) {
      const committed = figures[name][target].map((r) => r.committed)
      line(`  ${target.padEnd(6)} key to painted   ${spread(painted(name, target), fixed(1))} ms`)
      line(`  ${target.padEnd(6)} key to committed ${spread(committed, fixed(1))} ms`)
    }
    line(`  bare loop alone        ${spread(loopMs[name], fixed(1))} ms`)
    line(`  painted, search / bare ${spread(ratios(name), fixed(2))}`)
  }
  const rareRatio = median(ratios('rare'))
  const commonMs = median(painted('common', 'search'))
  const verdicts = [
    [`rare word painted within ${goals.rareRatio}× the bare loop's`, rareRatio <= goals.rareRatio],
    [`common character painted under ${goals.commonMs} ms`, commonMs < goals.commonMs],
  ] as const
  for (const [goal, met] of verdicts) line(`goal ${goal}: ${met ? 'met' : 'MISSED'}`)
  process.exitCode = verdicts.some(([, met]) => !met) ? 1 : 0
} finally {
  await host.stop()
}
