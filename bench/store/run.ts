// Builds the store benchmark into one script and runs it in headless Chromium and, when the host
// binary and a display are there, in the real host's web view. Prints raw figures and ratios.
//   npx jiti bench/store/run.ts            (wrap in xvfb-run -a for the host run)
import { existsSync } from 'node:fs'
import { dirname, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'
import type { runStoreBench, StoreBenchReport } from './bench'
import { buildSingleScript } from '../../tests/e2e/harness/bundle'

const here = dirname(fileURLToPath(import.meta.url))
const root = resolve(here, '../..')
const rounds = Number(process.env.BENCH_ROUNDS ?? 15)

async function bundle(): Promise<string> {
  return buildSingleScript(
    {
      configFile: false,
      root: here,
      logLevel: 'warn',
      // Library mode leaves this to the consumer; the bundled React needs it settled.
      define: { 'process.env.NODE_ENV': JSON.stringify('production') },
      build: {
        write: false,
        minify: true,
        target: 'es2022',
        lib: { entry: resolve(here, 'bench.ts'), formats: ['iife'], name: 'orvantaStoreBench' },
      },
    },
    'the benchmark',
  )
}

async function inChromium(code: string): Promise<StoreBenchReport> {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  })
  try {
    const page = await browser.newPage()
    // A made-up origin answered locally: its storage starts empty and nothing leaves the machine.
    await page.route('http://store-bench.invalid/**', (route) =>
      route.fulfill({
        contentType: 'text/html',
        body: '<!doctype html><title>store bench</title>',
      }),
    )
    const failures: Error[] = []
    page.on('pageerror', (error) => failures.push(error))
    await page.goto('http://store-bench.invalid/')
    await page.addScriptTag({ content: code })
    if (failures.length > 0) throw failures[0]
    return await page.evaluate((n) => {
      const bench = (
        window as unknown as { orvantaStoreBench: { runStoreBench: typeof runStoreBench } }
      ).orvantaStoreBench
      return bench.runStoreBench(n)
    }, rounds)
  } finally {
    await browser.close()
  }
}

async function inHost(code: string): Promise<StoreBenchReport | string> {
  const binary = resolve(process.env.ORVANTA_BINARY ?? resolve(root, 'build/orvanta-automation'))
  if (!existsSync(binary)) return `skipped: no host binary at ${binary}`
  if (!process.env.DISPLAY) return 'skipped: no display (run under xvfb-run -a)'
  process.env.ORVANTA_BINARY = binary
  const { HostSession } = await import('../../tests/e2e/harness/host')
  // A fresh profile: the benchmark fills and clears the origin's storage.
  const host = await HostSession.start()
  try {
    return await host.session.execute<StoreBenchReport>(
      `${code}\nreturn orvantaStoreBench.runStoreBench(arguments[0], 5, 60)`,
      rounds,
    )
  } finally {
    await host.stop()
  }
}

const line = (text: string) => process.stdout.write(`${text}\n`)
const ms = (value: number) => value.toFixed(2).padStart(8)
const mib = (chars: number, bytesPerChar: number) => ((chars * bytesPerChar) / 2 ** 20).toFixed(2)

function print(label: string, report: StoreBenchReport | string) {
  line(`\n== ${label}`)
  if (typeof report === 'string') {
    line(report)
    return
  }
  line(report.userAgent)
  line(
    `one lecture: ${report.lectureChars} chars stored (${report.lectureCjkChars} CJK), ` +
      `${mib(report.lectureChars, 2)} MiB as UTF-16; median of ${report.rounds} batches of ${report.batch} writes`,
  )
  line('lectures  stored MiB(UTF-16)  fits  updateTopic ms  stringify+setItem ms  ratio')
  for (const w of report.writes) {
    line(
      `${String(w.lectures).padStart(8)}  ${mib(w.storedChars, 2).padStart(17)}  ${(w.fits ? 'yes' : 'NO').padStart(4)}` +
        `  ${ms(w.storeMs).padStart(14)}  ${ms(w.bareMs).padStart(20)}  ${(w.storeMs / w.bareMs).toFixed(2).padStart(5)}`,
    )
  }
  const c = report.capacity
  line(
    `capacity: ${c.lectures} lectures fit (${c.storedChars} chars, ${mib(c.storedChars, 2)} MiB as UTF-16); ` +
      `refused at ${c.refusedAtChars} chars: ${c.error || 'never refused'}`,
  )
}

const code = await bundle()
print('headless Chromium', await inChromium(code))
print('real host (WebKitGTK)', await inHost(code))
