// Drives the virtual display: real GTK drags with xdotool, native dialogs found by their windows.
import { execFile, spawn } from 'node:child_process'
import { resolve } from 'node:path'
import { promisify } from 'node:util'
import type { HostSession } from './host'
import { waitFor } from './wait'
import { settledMiddle } from './webdriver'

const run = promisify(execFile)
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))

export const dragSourceBinary = resolve(
  process.env.ORVANTA_DRAG_SOURCE ??
    resolve(process.env.ORVANTA_BINARY ?? 'build/orvanta-automation', '../orvanta_drag_source'),
)

export async function xdotool(...args: string[]) {
  const { stdout } = await run('xdotool', args)
  return stdout.trim()
}

/**
 * Moves the pointer to the screen point and waits until it is there. A pointer already there never
 * reports the move that `--sync` waits for (xdotool would give up only after seconds).
 */
export async function movePointer(x: number, y: number) {
  const [px, py] = [Math.round(x), Math.round(y)]
  const pointer = Object.fromEntries(
    (await xdotool('getmouselocation', '--shell')).split('\n').map((line) => line.split('=')),
  )
  if (Number(pointer.X) !== px || Number(pointer.Y) !== py)
    await xdotool('mousemove', '--sync', String(px), String(py))
}

/** Window ids whose title matches `name` exactly. */
export async function windowsNamed(name: string): Promise<string[]> {
  const out = await xdotool('search', '--onlyvisible', '--name', `^${name}$`).catch(() => '')
  return out ? out.split('\n') : []
}

/** Drags `files` from a real GTK drag source onto the screen point (x, y) and drops them. */
export async function dropFiles(files: string[], x = 700, y = 400) {
  const source = spawn(dragSourceBinary, ['1460', '860', ...files], { stdio: 'ignore' })
  try {
    for (let i = 0; i < 100 && (await windowsNamed('drag-source')).length === 0; i++)
      await sleep(50)
    await sleep(300)
    await xdotool('mousemove', '1520', '920')
    await sleep(100)
    await xdotool('mousedown', '1')
    for (const [mx, my] of [
      [1510, 910],
      [1490, 890],
      [1200, 700],
      [x, y],
      [x + 5, y + 5],
    ] as const) {
      await xdotool('mousemove', String(mx), String(my))
      await sleep(150)
    }
    await xdotool('mouseup', '1')
    await sleep(300)
  } finally {
    source.kill()
  }
}

/**
 * Answers the native dialog titled `name` that opened after `before` was taken (other windows of
 * that title, such as the main window or one still closing, are left alone) with `key`, then waits
 * until it is gone.
 */
export async function answerDialog(name: string, key: string, before: readonly string[]) {
  let fresh: string[] = []
  for (let i = 0; i < 100; i++) {
    fresh = (await windowsNamed(name)).filter((id) => !before.includes(id))
    if (fresh.length > 0) break
    await sleep(50)
  }
  const id = fresh[0]
  if (!id) throw new Error(`no dialog window titled ${name}`)
  await sleep(200)
  await xdotool('windowfocus', '--sync', id).catch(() => undefined)
  await xdotool('key', '--clearmodifiers', key)
  for (let i = 0; i < 100 && (await windowsNamed(name)).includes(id); i++) await sleep(50)
}

const closeWindowBinary = resolve(
  process.env.ORVANTA_CLOSE_WINDOW ??
    resolve(process.env.ORVANTA_BINARY ?? 'build/orvanta-automation', '../orvanta_close_window'),
)

/** Closes every window of process `pid` as a window manager's close button does. */
export async function closeWindowsOf(pid: number) {
  const windows = await xdotool('search', '--pid', String(pid)).catch(() => '')
  for (const window of windows.split('\n').filter(Boolean))
    await run(closeWindowBinary, [window]).catch(() => undefined)
}

/**
 * Answers the native save dialog titled `name` that opened after `before` was taken by typing
 * `path` into its name field and pressing Return, as a user does; waits until it is gone.
 */
export async function saveAs(name: string, path: string, before: readonly string[]) {
  let fresh: string[] = []
  for (let i = 0; i < 200; i++) {
    fresh = (await windowsNamed(name)).filter((id) => !before.includes(id))
    if (fresh.length > 0) break
    await sleep(50)
  }
  const id = fresh[0]
  if (!id) throw new Error(`no dialog window titled ${name}`)
  await sleep(200)
  await xdotool('windowfocus', '--sync', id).catch(() => undefined)
  await xdotool('key', '--clearmodifiers', 'ctrl+a')
  await xdotool('type', '--clearmodifiers', '--delay', '20', path)
  await xdotool('key', '--clearmodifiers', 'Return')
  for (let i = 0; i < 200 && (await windowsNamed(name)).includes(id); i++) await sleep(50)
  if ((await windowsNamed(name)).includes(id)) throw new Error(`the dialog did not take ${path}`)
}

/**
 * Moves the real pointer over the middle of the first element matching `selector` in the host's
 * window titled `name`: page coordinates plus the window's origin are screen coordinates, since
 * the web view fills the window. The pointer goes there once the element stands still
 * (settledMiddle).
 */
export async function pointAtInPage(
  session: { run<T>(body: string, ...args: unknown[]): Promise<T> },
  selector: string,
  name = 'Orvanta',
) {
  const [window] = await windowsNamed(name)
  if (!window) throw new Error(`no window titled ${name}`)
  const geometry = await xdotool('getwindowgeometry', '--shell', window)
  const origin = Object.fromEntries(geometry.split('\n').map((line) => line.split('=')))
  let point: [number, number] | null = null
  for (let i = 0; i < 200 && !point; i++) {
    point = await session
      .run<[number, number] | null>(
        `async (selector) => {
           const element = document.querySelector(selector)
           return element ? (${settledMiddle})(element) : null
         }`,
        selector,
      )
      .catch(() => null)
    if (!point) await sleep(50)
  }
  if (!point) throw new Error(`${selector} is not on screen`)
  await xdotool('windowfocus', '--sync', window).catch(() => undefined)
  await movePointer(Number(origin.X) + point[0], Number(origin.Y) + point[1])
}

/** A real pointer click on the middle of the first element matching `selector` (pointAtInPage). */
export async function clickInPage(
  session: { run<T>(body: string, ...args: unknown[]): Promise<T> },
  selector: string,
  name = 'Orvanta',
) {
  await pointAtInPage(session, selector, name)
  await xdotool('click', '1')
}

/** Real key presses into the window titled `name` (xdotool key names, e.g. "ctrl+k"). */
export async function pressKeys(keys: string[], name = 'Orvanta') {
  const [window] = await windowsNamed(name)
  if (!window) throw new Error(`no window titled ${name}`)
  await xdotool('windowfocus', '--sync', window).catch(() => undefined)
  for (const key of keys) await xdotool('key', '--clearmodifiers', key)
}

/** One event of a drag over the page as it hears it. */
export type DragEvent = { type: string; paths?: string[] }

/**
 * Drops `file` on the window until the page has its drop event (the scope then holds it), and
 * gives the events the page heard in that drag. A drag on a busy display is sometimes lost before
 * the drop, as a user's can be; it is then tried again.
 */
export async function dropAndWait(host: HostSession, file: string): Promise<DragEvent[]> {
  await host.session.run(`async () => {
    window.__dropped = []
    window.__dropWatch ??= await window.__ORVANTA_HOST__.listen('orvanta://drag-drop', (e) => window.__dropped.push(e.payload))
  }`)
  const arrived = () =>
    host.session.execute<boolean>(
      `return window.__dropped.some((d) => d.type === 'drop' && (d.paths ?? []).includes(arguments[0]))`,
      file,
    )
  for (let attempt = 1; attempt <= 3; attempt++) {
    await host.session.execute('window.__dropped = []')
    await dropFiles([file])
    // A drop on its way arrives well within this; a lost drag never does.
    const landed = await waitFor(
      `the drop of ${file} to reach the page (drag ${attempt})`,
      arrived,
      {
        timeoutMs: 10_000,
      },
    ).catch(() => false)
    if (landed) return host.session.execute<DragEvent[]>('return window.__dropped')
  }
  const seen = await host.session.execute<unknown>('return window.__dropped')
  throw new Error(`the drop of ${file} did not reach the page in 3 drags: ${JSON.stringify(seen)}`)
}
