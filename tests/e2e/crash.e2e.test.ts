// The page's web process dying in the real host: the page comes back by itself with its library;
// dying again soon after asks the user first, and the user's choice is followed. The driver's
// session ends with the first crash, so a script of the test's own reports every load of the page
// to a loopback recorder.
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { createServer, type Server } from 'node:http'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { makeTopic } from '../../web/testing/testTopic'
import { answerDialog, closeWindowsOf, windowsNamed } from './harness/desktop'
import { HostSession } from './harness/host'
import { seedLibrary } from './harness/storedLibrary'
import { descendants } from './harness/processes'

const TITLE = '崩溃恢复：第一讲'
const LIBRARY = JSON.stringify({
  state: { topics: [makeTopic({ id: 'crash-1', title: TITLE })], activeTopicId: null },
  version: 6,
})
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))

async function until(what: string, probe: () => Promise<boolean> | boolean, ms = 60_000) {
  for (const start = Date.now(); Date.now() - start < ms; await sleep(100))
    if (await Promise.resolve(probe()).catch(() => false)) return
  throw new Error(`timed out waiting for ${what}`)
}

const alive = (pid: number) =>
  existsSync(`/proc/${pid}`) && !readFileSync(`/proc/${pid}/stat`, 'utf8').includes(') Z ')

function hostPid(host: HostSession): number {
  const [pid] = descendants(host.driver.pid ?? -1, 'orvanta')
  if (pid === undefined) throw new Error('the host process was not found')
  return pid
}

function killPage(pid: number) {
  const pages = descendants(pid, 'WebKitWebProces')
  expect(pages.length).toBeGreaterThan(0)
  for (const page of pages) process.kill(page, 'SIGKILL')
}

// Each load of the page, once its root shows the library (or 30 s passed), as the page saw it.
const loads: { listed: boolean }[] = []
function reportingScript(url: string) {
  return `(async () => {
    const listed = () => document.body.innerText.includes(${JSON.stringify(TITLE)})
    for (let i = 0; i < 600 && !listed(); i++) await new Promise((r) => setTimeout(r, 50))
    await fetch(${JSON.stringify(url)}, { method: 'POST', body: JSON.stringify({ listed: listed() }) })
  })()`
}

async function dialogAfter(before: readonly string[]) {
  await until('the error dialog', async () =>
    (await windowsNamed('Orvanta')).some((id) => !before.includes(id)),
  )
}

describe('a crashed web process', () => {
  let recorder: Server
  let host: HostSession
  let pid = 0
  const work = mkdtempSync(join(tmpdir(), 'orvanta-crash-'))
  beforeAll(async () => {
    recorder = createServer((request, response) => {
      let body = ''
      request.on('data', (chunk: Buffer) => (body += chunk.toString()))
      request.on('end', () => {
        loads.push(JSON.parse(body) as { listed: boolean })
        response.writeHead(204, { 'access-control-allow-origin': '*' }).end()
      })
    })
    await new Promise<void>((r) => recorder.listen(0, '127.0.0.1', r))
    const address = recorder.address()
    const port = typeof address === 'object' && address ? address.port : 0
    const script = join(work, 'report.js')
    writeFileSync(script, reportingScript(`http://127.0.0.1:${port}/load`))

    // The library is written through the page and put on disk by closing the window.
    const first = await HostSession.start()
    await seedLibrary(first, LIBRARY)
    const firstPid = hostPid(first)
    await closeWindowsOf(firstPid)
    await until('the first host to exit', () => !alive(firstPid), 30_000)
    await first.stop({ keepData: true })
    // "Soon" is widened so that it never depends on how fast this machine reloads a page.
    host = await HostSession.start({
      dataDir: first.dataDir,
      env: { ORVANTA_TEST_CRASH_WINDOW_MS: '600000', ORVANTA_TEST_PAGE_SCRIPT: script },
    })
    pid = hostPid(host)
    await until('the first load', () => loads.length === 1)
    expect(loads).toEqual([{ listed: true }])
  })
  afterAll(async () => {
    if (pid && alive(pid)) process.kill(pid, 'SIGKILL')
    await host?.stop({ keepData: true })
    recorder?.close()
    if (host) rmSync(host.dataDir, { recursive: true, force: true })
    rmSync(work, { recursive: true, force: true })
  })

  it('reloads the page, which reads its library back', async () => {
    killPage(pid)
    await until('the page to come back', () => loads.length === 2)
    expect(loads[1]).toEqual({ listed: true })
  })

  it('asks before reloading when the page dies again soon, and reloads when told to', async () => {
    const before = await windowsNamed('Orvanta')
    killPage(pid)
    await dialogAfter(before)
    expect(loads).toHaveLength(2) // not reloaded unasked
    await answerDialog('Orvanta', 'Return', before)
    await until('the page to come back', () => loads.length === 3)
    expect(loads[2]).toEqual({ listed: true })
  })

  it('quits when the user closes that dialog instead', async () => {
    const before = await windowsNamed('Orvanta')
    killPage(pid)
    await dialogAfter(before)
    await answerDialog('Orvanta', 'Escape', before)
    await until('the host to exit', () => !alive(pid), 30_000)
    expect(loads).toHaveLength(3)
  })
})
