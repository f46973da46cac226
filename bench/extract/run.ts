// Audio extraction in the real host's web view beside native ffmpeg with the same arguments on
// the same file, in the same run: a generated 60-minute lecture (720p H.264 + AAC speech) and a
// two-hour lecture of more than 1 GB. The page gets each file from a file input, as a
// disk-backed File like the picker's. Each lecture is extracted BENCH_SAMPLES times (default 3) on
// each side, a fresh host per sample, the sides alternating which goes first. Prints, as min /
// median / max over the samples: both times and their per-round ratio (goal <= 3), the MP3 sizes,
// and the web process's peak memory, in total and over its idle level with the page and the core
// loaded (and the network process's, which serves the file's bytes), with the load average.
//   bench/extract/run.sh [BUILD]    (or: xvfb-run -a npx jiti bench/extract/run.ts)
// Generated lectures are kept in $BENCH_EXTRACT_DIR (default: the system's temporary folder)
// for later runs. ORVANTA_BINARY names the host (default build/orvanta-automation).
import { execFileSync } from 'node:child_process'
import { existsSync, mkdirSync, statSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { HostSession } from '../../tests/e2e/harness/host'
import { buildPageScript } from '../../tests/e2e/transcriptionHostBundle'
import { chooseFiles, installPageScript } from '../../tests/e2e/transcriptionHostPage'
import { probe, speech } from '../../tests/e2e/transcriptionMedia'
import { descendants, loadAverage, resetPeak, spread, statusKb } from '../common/proc'

const root = resolve(import.meta.dirname, '../..')
const dir = process.env.BENCH_EXTRACT_DIR ?? join(tmpdir(), 'orvanta-bench-extract')
const PAGE_SCRIPT = 'orvantaTranscription'
const INPUT_ID = 'bench-lecture'
// The page's argument list; the core puts "-nostdin" and "-y" before it.
const ARGS = ['-vn', '-acodec', 'libmp3lame', '-ac', '1', '-ar', '16000', '-q:a', '2']

const line = (text: string) => process.stdout.write(`${text}\n`)
const mb = (bytes: number) => (bytes / 1e6).toFixed(1)

function ffmpeg(args: string[]) {
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-nostdin', '-y', ...args], {
    stdio: ['ignore', 'ignore', 'inherit'],
  })
}

const TEXT = [
  'Good morning everyone. Today we continue with partial differential equations.',
  'Last week we met the wave equation; this week we derive the heat equation.',
  'Consider a thin rod, insulated along its length, with a temperature that varies in space and time.',
  'Conservation of energy says that the change of heat in a small piece equals the flux through its ends.',
  'Fourier observed that the flux is proportional to the gradient of the temperature.',
  'Putting the two together gives the heat equation, with the diffusivity as its only constant.',
  'Next we separate variables and find the solution as a series of decaying sine modes.',
].join(' ')

/** A two-minute 720p clip with speech, then looped by stream copy to the lecture's length. */
function lecture(minutes: number, minBytes = 0): string {
  mkdirSync(dir, { recursive: true })
  const path = join(dir, `lecture-${minutes}min-720p.mp4`)
  if (existsSync(path) && statSync(path).size >= minBytes) return path
  const clip = join(dir, 'clip-720p.mp4')
  if (!existsSync(clip)) {
    const wav = speech(dir, 'speech', TEXT)
    // Constant rate with filler, so the size of the lecture follows from its length.
    ffmpeg([
      ...['-f', 'lavfi', '-i', 'testsrc2=size=1280x720:rate=25:duration=120'],
      ...['-stream_loop', '-1', '-i', wav, '-t', '120'],
      ...['-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-g', '250'],
      ...['-b:v', '1300k', '-minrate', '1300k', '-maxrate', '1300k', '-bufsize', '2600k'],
      ...['-x264-params', 'nal-hrd=cbr', '-c:a', 'aac', '-b:a', '128k', '-ar', '44100'],
      ...['-ac', '2', '-shortest', clip],
    ])
  }
  ffmpeg(['-stream_loop', '-1', '-i', clip, '-t', String(minutes * 60), '-c', 'copy', path])
  if (statSync(path).size < minBytes) throw new Error(`${path} is smaller than ${minBytes} bytes`)
  return path
}

function nativeSeconds(input: string, output: string): number {
  const start = process.hrtime.bigint()
  ffmpeg(['-i', input, ...ARGS, output])
  return Number(process.hrtime.bigint() - start) / 1e9
}

/** A fresh host per sample, so the web process's peak belongs to that extraction. */
async function inHost(code: string, warmUp: string, input: string, output: string) {
  const host = await HostSession.start()
  try {
    await host.session.setTimeouts({ script: 3 * 3600_000 })
    await installPageScript(host, code, PAGE_SCRIPT)
    await host.session.execute(
      `const input = document.createElement('input')
       input.type = 'file'
       input.id = arguments[0]
       document.body.append(input)`,
      INPUT_ID,
    )
    // The MP3 stays in the page until the measurement is over.
    const extract = () =>
      host.session.run<{ ms: number; size: number }>(
        `async (id) => {
          const file = document.getElementById(id).files[0]
          const start = performance.now()
          window.benchMp3 = await window.${PAGE_SCRIPT}.extractAudio(file)
          return { ms: performance.now() - start, size: window.benchMp3.size }
        }`,
        INPUT_ID,
      )
    const mp3 = () =>
      host.session.run<string>(`async () => {
        const bytes = new Uint8Array(await window.benchMp3.arrayBuffer())
        let text = ''
        for (let i = 0; i < bytes.length; i += 0x8000)
          text += String.fromCharCode(...bytes.subarray(i, i + 0x8000))
        return btoa(text)
      }`)
    // The first extraction loads the FFmpeg core from the host's table; it is not timed.
    await chooseFiles(host, `#${INPUT_ID}`, [warmUp])
    await extract()

    const pid = host.driver.pid ?? 0
    const web = descendants(pid, 'WebKitWebProces')
    const network = descendants(pid, 'WebKitNetworkPr')
    const baseline = Math.max(...web.map((p) => statusKb(p, 'VmRSS')))
    // The warm-up's peak is not this extraction's.
    for (const p of [...web, ...network]) resetPeak(p)
    const peak = new Map<number, number>()
    const sampler = setInterval(() => {
      for (const p of [...web, ...network])
        peak.set(p, Math.max(peak.get(p) ?? 0, statusKb(p, 'VmRSS')))
    }, 100)
    await chooseFiles(host, `#${INPUT_ID}`, [input])
    const run = await extract().finally(() => clearInterval(sampler))
    const maxOf = (pids: number[]) =>
      Math.max(0, ...pids.map((p) => Math.max(peak.get(p) ?? 0, statusKb(p, 'VmHWM'))))
    const webPeakKb = maxOf(web)
    const networkPeakKb = maxOf(network)
    writeFileSync(output, Buffer.from(await mp3(), 'base64'))
    return {
      ms: run.ms,
      size: run.size,
      baselineKb: baseline,
      webPeakKb,
      networkPeakKb,
      userAgent: await host.session.execute<string>('return navigator.userAgent'),
    }
  } finally {
    await host.stop()
  }
}

const samples = Number(process.env.BENCH_SAMPLES ?? 3)

async function bench(label: string, input: string, code: string, warmUp: string) {
  const bytes = statSync(input).size
  const duration = probe(input).duration
  const nativeOut = join(dir, 'native.mp3')
  const pageOut = join(dir, 'page.mp3')
  const native: number[] = []
  const pages: Awaited<ReturnType<typeof inHost>>[] = []
  const loads: string[] = []
  for (let round = 0; round < samples; round++) {
    // Alternated, so the page cache and the machine's drift favour neither side.
    if (round % 2 === 0) {
      native.push(nativeSeconds(input, nativeOut))
      pages.push(await inHost(code, warmUp, input, pageOut))
    } else {
      pages.push(await inHost(code, warmUp, input, pageOut))
      native.push(nativeSeconds(input, nativeOut))
    }
    loads.push(loadAverage())
  }
  const pageAudio = probe(pageOut)
  const seconds = (s: number) => `${s.toFixed(2)} s`
  const megabytes = (kb: number) => `${mb(kb * 1024)} MB`
  const ofFile = (kb: number) => ((kb * 1024) / bytes).toFixed(2)
  const webPeak = pages.map((p) => p.webPeakKb)
  const overIdle = pages.map((p) => p.webPeakKb - p.baselineKb)
  line(`\n== ${label}: ${input}`)
  line(`input: ${mb(bytes)} MB, ${(duration / 60).toFixed(1)} min (720p H.264 + AAC)`)
  line(`${samples} samples per side, alternated (min / median / max)`)
  line(`native ffmpeg: ${spread(native, seconds)}, MP3 ${mb(statSync(nativeOut).size)} MB`)
  line(
    `host web view: ${spread(
      pages.map((p) => p.ms / 1000),
      seconds,
    )}, MP3 ${mb(pages[0]!.size)} MB (${pageAudio.codec}, ${pageAudio.sampleRate} Hz, ` +
      `${pageAudio.channels} ch, ${(pageAudio.duration / 60).toFixed(1)} min)`,
  )
  const ratios = pages.map((p, i) => p.ms / 1000 / native[i]!)
  line(`ratio web view / native per round: ${spread(ratios, (r) => r.toFixed(2))} (goal <= 3)`)
  line(
    `web process idle (page and core loaded): ${spread(
      pages.map((p) => p.baselineKb),
      megabytes,
    )}`,
  )
  line(
    `web process peak, total: ${spread(webPeak, megabytes)} (${spread(webPeak, ofFile)} of the file)`,
  )
  line(
    `web process peak over idle: ${spread(overIdle, megabytes)} (${spread(overIdle, ofFile)} of the file)`,
  )
  line(
    `network process peak: ${spread(
      pages.map((p) => p.networkPeakKb),
      megabytes,
    )}`,
  )
  line(`load average (1 5 15 min) after each round: ${loads.join(' | ')}`)
  return pages[0]!.userAgent
}

if (!process.env.DISPLAY) throw new Error('no display: run under xvfb-run -a')
const binary = resolve(process.env.ORVANTA_BINARY ?? join(root, 'build/orvanta-automation'))
if (!existsSync(binary)) throw new Error(`no host binary at ${binary}`)
process.env.ORVANTA_BINARY = binary

const hour = lecture(60)
const twoHours = lecture(120, 1e9)
const warmUp = join(dir, 'warm-up.mp4')
if (!existsSync(warmUp)) ffmpeg(['-i', hour, '-t', '5', '-c', 'copy', warmUp])
const code = await buildPageScript(join(root, 'tests/e2e/transcriptionHostEntry.ts'), PAGE_SCRIPT)
line(`host: ${binary}`)
line(`native: ${execFileSync('ffmpeg', ['-version'], { encoding: 'utf8' }).split('\n')[0]}`)
line(`arguments: -i <file> ${ARGS.join(' ')} output.mp3`)
const userAgent = await bench('60-minute lecture', hour, code, warmUp)
await bench('two-hour lecture', twoHours, code, warmUp)
line(`\nweb view: ${userAgent}`)
