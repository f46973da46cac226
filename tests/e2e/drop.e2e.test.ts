// Dropping lectures on the real host: real GTK drags from a drag source under Xvfb, the page's
// import road with FFmpeg in the web view; no service settings, so each road ends after extraction.
import { execFileSync, spawn } from 'node:child_process'
import { copyFileSync, mkdtempSync, rmSync, statSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { dragSourceBinary, dropFiles, windowsNamed, xdotool } from './harness/desktop'
import { HostSession } from './harness/host'
import { descendants, statusKb } from './harness/processes'
import { topics, waitFor } from './transcriptionHostPage'

let work: string
let host: HostSession
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))
const MiB = 1024 * 1024

function ffmpeg(args: string[]) {
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-nostdin', '-y', ...args])
}

/** A 720p lecture of `seconds` at about `mbits` per second: a 10 s clip repeated by copy. */
function makeLecture(path: string, seconds: number, mbits = 1) {
  const clip = `${path}.clip.mp4`
  const rate = `${mbits}M`
  ffmpeg([
    ...['-f', 'lavfi', '-i', 'testsrc2=size=1280x720:rate=25:duration=10'],
    ...['-f', 'lavfi', '-i', 'sine=frequency=330:sample_rate=44100:duration=10'],
    ...['-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-g', '250'],
    ...['-b:v', rate, '-minrate', rate, '-maxrate', rate, '-bufsize', `${2 * mbits}M`],
    ...['-x264-params', 'nal-hrd=cbr', '-c:a', 'aac', '-b:a', '128k', clip],
  ])
  ffmpeg(['-stream_loop', '-1', '-i', clip, '-t', String(seconds), '-c', 'copy', path])
  rmSync(clip)
}

/** Size of the blob stored under `key` in the media database, or null. */
const storedSize = (store: 'videos' | 'audios', key: string) =>
  host.session.run<number | null>(
    `(store, key) => new Promise((resolve, reject) => {
      const open = indexedDB.open('orvanta-media-storage')
      open.onerror = () => reject(open.error)
      open.onsuccess = () => {
        const db = open.result
        if (!db.objectStoreNames.contains(store)) return resolve(null)
        const get = db.transaction(store).objectStore(store).get(key)
        get.onsuccess = () => { db.close(); resolve(get.result ? get.result.size : null) }
        get.onerror = () => reject(get.error)
      }
    })`,
    store,
    key,
  )

const pageText = () => host.session.execute<string>('return document.body.innerText')

/** The topic that appears beside those known before, once it has left "extracting". */
async function importedTopic(known: Set<string>, what: string) {
  return waitFor(
    what,
    async () => {
      const topic = (await topics(host)).find((t) => !known.has(t.id))
      return topic && topic.audioStatus !== 'extracting' ? topic : undefined
    },
    300_000,
  )
}

const knownIds = async () => new Set((await topics(host)).map((t) => t.id))

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), 'orvanta-drop-e2e-'))
  host = await HostSession.start()
})

afterAll(async () => {
  await host?.stop()
  if (work) rmSync(work, { recursive: true, force: true })
})

describe('dropping lectures on the real host', () => {
  it('imports a name that is not UTF-8 under its readable name', async () => {
    // Latin-1 bytes of "Vorlesung Übung.mp4": the 0xDC byte alone is not UTF-8.
    const utf8 = join(work, 'short.mp4')
    makeLecture(utf8, 3)
    const real = Buffer.concat([
      Buffer.from(`${work}/`),
      Buffer.from('Vorlesung \xdcbung.mp4', 'latin1'),
    ])
    copyFileSync(utf8, real)
    const known = await knownIds()

    await dropFiles([`file://${work}/Vorlesung%20%DCbung.mp4`])
    const topic = await importedTopic(known, 'the lecture with the Latin-1 name')

    expect(topic.title).toBe('Vorlesung \ufffdbung')
    expect(await storedSize('videos', `video:${topic.id}`)).toBe(statSync(utf8).size)
    expect(await storedSize('audios', `audio:${topic.id}`)).toBeGreaterThan(0)
  })

  it('shows the failure toast for a dropped file removed before it was read', async () => {
    const lecture = join(work, '第八讲.mp4')
    writeFileSync(lecture, Buffer.alloc(4096, 1))
    await host.session.run(`async () => {
      window.__drops = 0
      await window.__ORVANTA_HOST__.listen('orvanta://drag-drop', (e) => {
        if (e.payload.type === 'drop') window.__drops++
      })
    }`)
    const known = await knownIds()
    // Held over the window until the page shows the overlay, removed, then let go.
    const source = spawn(dragSourceBinary, ['1460', '860', lecture], { stdio: 'ignore' })
    try {
      await waitFor('the drag source', async () => (await windowsNamed('drag-source')).length > 0)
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
      await waitFor('the drop overlay', () =>
        host.session.execute<boolean>('return !!document.querySelector("[data-drop-overlay]")'),
      )
      rmSync(lecture)
      await xdotool('mouseup', '1')
      // The source serves the drop until the host has taken it.
      await waitFor('the drop', () => host.session.execute<boolean>('return window.__drops > 0'))
    } finally {
      source.kill()
    }
    await waitFor('the failure toast', async () =>
      (await pageText()).includes('无法读取拖入的文件'),
    )
    expect((await topics(host)).filter((t) => !known.has(t.id))).toEqual([])
  })
  it('stores and extracts a lecture of a few hundred MB from disk, without holding it in memory', async () => {
    const lecture = join(work, '第七讲 信号与系统.mp4')
    makeLecture(lecture, 300, 8) // five minutes at 8 Mbit/s: about 300 MB
    const bytes = statSync(lecture).size
    const web = descendants(host.hostPid(), 'WebKitWebProces')
    const idle = Math.max(...web.map((p) => statusKb(p, 'VmRSS')))
    for (const p of web) writeFileSync(`/proc/${p}/clear_refs`, '5') // peak from here on
    const known = await knownIds()

    await dropFiles([lecture])
    const topic = await importedTopic(known, 'the dropped lecture to be extracted')

    expect(topic.title).toBe('第七讲 信号与系统')
    expect(topic.videoFileId).toBe(`video:${topic.id}`)
    expect(await storedSize('videos', `video:${topic.id}`)).toBe(bytes)
    expect(await storedSize('audios', `audio:${topic.id}`)).toBeGreaterThan(0)
    // Read whole, the file alone would take the web process past its size; from disk the peak
    // is the extractor's own working set (about 360 MiB for a 400 MB file picked). The scenarios
    // before this one loaded the FFmpeg core, so the idle figure includes it.
    const peakOverIdle = Math.max(...web.map((p) => statusKb(p, 'VmHWM'))) - idle
    expect(peakOverIdle * 1024).toBeLessThan(bytes / 2 + 400 * MiB)
  })
})
