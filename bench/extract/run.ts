// Audio extraction in the real host's web view beside native ffmpeg with the same arguments on
// the same file, in the same run: a generated 60-minute lecture (720p H.264 + AAC speech) and a
// two-hour lecture of more than 1 GB. The page gets each file from a file input, as a
// disk-backed File like the picker's. Prints the time ratio, the MP3 sizes and the peak memory
// of the web process (and of the network process, which serves the file's bytes).
//   bench/extract/run.sh [BUILD]    (or: xvfb-run -a npx jiti bench/extract/run.ts)
// Generated lectures are kept in $BENCH_EXTRACT_DIR (default: the system's temporary folder)
// for later runs. ORVANTA_BINARY names the host (default build/orvanta).
import { execFileSync } from 'node:child_process'
import { existsSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { HostSession } from '../../tests/e2e/harness/host'
import { buildPageScript } from '../../tests/e2e/transcriptionHostBundle'
import { chooseFiles, installPageScript } from '../../tests/e2e/transcriptionHostPage'
import { probe, speech } from '../../tests/e2e/transcriptionMedia'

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

// Process ids below `ancestor` whose command name starts with `prefix`.
function descendants(ancestor: number, prefix: string): number[] {
  const parents = new Map<number, number>()
  const names = new Map<number, string>()
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8')
      const close = stat.lastIndexOf(')')
      names.set(Number(entry), stat.slice(stat.indexOf('(') + 1, close))
      parents.set(Number(entry), Number(stat.slice(close + 2).split(' ')[1]))
    } catch {
      // gone meanwhile
    }
  }
  const below = (pid: number): boolean => {
    for (let p = parents.get(pid); p !== undefined && p > 1; p = parents.get(p)) {
      if (p === ancestor) return true
    }
    return false
  }
  return [...names].filter(([pid, name]) => name.startsWith(prefix) && below(pid)).map(([p]) => p)
}

function statusKb(pid: number, field: 'VmRSS' | 'VmHWM'): number {
  try {
    const match = new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(
      readFileSync(`/proc/${pid}/status`, 'utf8'),
    )
    return match ? Number(match[1]) : 0
  } catch {
    return 0
  }
}

/** A fresh host per lecture, so the web process's peak belongs to that lecture. */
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

async function bench(label: string, input: string, code: string, warmUp: string) {
  const bytes = statSync(input).size
  const duration = probe(input).duration
  const nativeOut = join(dir, 'native.mp3')
  const pageOut = join(dir, 'page.mp3')
  // Native first: it also brings the file into the page cache for the page's run.
  const native = nativeSeconds(input, nativeOut)
  const page = await inHost(code, warmUp, input, pageOut)
  const pageAudio = probe(pageOut)
  line(`\n== ${label}: ${input}`)
  line(`input: ${mb(bytes)} MB, ${(duration / 60).toFixed(1)} min (720p H.264 + AAC)`)
  line(`native ffmpeg: ${native.toFixed(2)} s, MP3 ${mb(statSync(nativeOut).size)} MB`)
  line(
    `host web view: ${(page.ms / 1000).toFixed(2)} s, MP3 ${mb(page.size)} MB ` +
      `(${pageAudio.codec}, ${pageAudio.sampleRate} Hz, ${pageAudio.channels} ch, ` +
      `${(pageAudio.duration / 60).toFixed(1)} min)`,
  )
  line(`ratio web view / native: ${(page.ms / 1000 / native).toFixed(2)} (goal <= 3)`)
  const share = (kb: number) =>
    `${mb(kb * 1024)} MB (${((kb * 1024) / bytes).toFixed(2)} of the file)`
  line(
    `web process RSS: ${mb(page.baselineKb * 1024)} MB with the page and the core loaded, ` +
      `peak ${share(page.webPeakKb)}, of which the extraction ${share(page.webPeakKb - page.baselineKb)}`,
  )
  line(`network process peak: ${mb(page.networkPeakKb * 1024)} MB`)
  return page.userAgent
}

if (!process.env.DISPLAY) throw new Error('no display: run under xvfb-run -a')
const binary = resolve(process.env.ORVANTA_BINARY ?? join(root, 'build/orvanta'))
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
