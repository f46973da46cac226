// Starts the real host under WebKitWebDriver with a fresh profile and hands out the session.
import { execFile, spawn, type ChildProcess } from 'node:child_process'
import { mkdtempSync, readFileSync, readlinkSync, rmSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { noKeyring } from './keyring'
import { descendants } from './processes'
import { waitFor, waiting } from './wait'
import { WebDriverError, WebDriverSession } from './webdriver'

export const hostBinary = resolve(process.env.ORVANTA_BINARY ?? 'build/orvanta-automation')

export function freePort(): Promise<number> {
  return new Promise((resolvePort, reject) => {
    const server = createServer()
    server.unref()
    server.on('error', reject)
    server.listen(0, '127.0.0.1', () => {
      const address = server.address()
      const port = typeof address === 'object' && address ? address.port : 0
      server.close(() => resolvePort(port))
    })
  })
}

/** Waits until the driver answers; false when it ended first (its port was taken meanwhile). */
function waitForDriver(base: string, driver: ChildProcess) {
  return waitFor(
    `WebKitWebDriver to answer at ${base}`,
    async () => {
      if (driver.exitCode !== null || driver.signalCode !== null) return 'ended'
      const r = await fetch(`${base}/status`).catch(() => undefined)
      return r?.ok === true && 'up'
    },
    { timeoutMs: 60_000 },
  ).then((state) => state === 'up')
}

// Under Xvfb the GL is Mesa's llvmpipe, and the web view's GPU painting threads crash in it now
// and then (a segfault in libLLVM on a SkiaGPUWorker thread): the web process dies, the driver's
// session ends and the command in flight never answers. Tiles painted on the CPU avoid that.
const testRendering = { WEBKIT_SKIA_ENABLE_CPU_RENDERING: '1' }

/** Whether `pid` still runs (a zombie does not). */
export const isAlive = (pid: number) => {
  try {
    return !readFileSync(`/proc/${pid}/stat`, 'utf8').includes(') Z ')
  } catch {
    return false
  }
}

/** The host processes the driver started. */
const hostsBelow = (driver: ChildProcess) =>
  descendants(driver.pid ?? -1, '').filter((p) => {
    try {
      return readlinkSync(`/proc/${p}/exe`) === hostBinary
    } catch {
      return false
    }
  })

/** The threads' stacks of the hosts below `driver`, as a debugger takes them. */
async function hostStacks(driver: ChildProcess): Promise<string> {
  const hosts = hostsBelow(driver)
  if (hosts.length === 0) return 'no host process had started'
  const stacks = hosts.map(
    (pid) =>
      new Promise<string>((done) =>
        execFile(
          'gdb',
          ['-batch', '-p', String(pid), '-ex', 'thread apply all bt'],
          { timeout: 60_000, maxBuffer: 16 << 20 },
          (error, stdout) => done(`host ${pid}:\n${error && !stdout ? String(error) : stdout}`),
        ),
      ),
  )
  return (await Promise.all(stacks)).join('\n')
}

/** Sends `name` to `pid` unless it has ended meanwhile. */
function signal(pid: number, name: NodeJS.Signals) {
  try {
    process.kill(pid, name)
  } catch (error) {
    if ((error as NodeJS.ErrnoException).code !== 'ESRCH') throw error
  }
}

export type HostOptions = {
  /** Reuse a profile, e.g. to test what survives a restart. */
  dataDir?: string
  env?: Record<string, string>
  /** Keep everything the driver and the host print (stderr still shows as it comes). */
  captureOutput?: boolean
}

export class HostSession {
  private constructor(
    readonly driver: ChildProcess,
    readonly session: WebDriverSession,
    readonly dataDir: string,
    private readonly ownsDataDir: boolean,
    private readonly printed: Buffer[],
  ) {}

  /** What the driver and the host printed so far, when started with `captureOutput`. */
  output(): Buffer {
    return Buffer.concat(this.printed)
  }

  static async start(options: HostOptions = {}): Promise<HostSession> {
    const ownsDataDir = options.dataDir === undefined
    const dataDir = options.dataDir ?? mkdtempSync(join(tmpdir(), 'orvanta-e2e-'))
    const capture = options.captureOutput === true
    const printed: Buffer[] = []
    // The free port is free only until another file takes it: a driver that cannot listen ends,
    // and a new port is tried.
    for (let attempt = 1; ; attempt++) {
      const port = await freePort()
      const driver = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], {
        stdio: ['ignore', capture ? 'pipe' : 'ignore', capture ? 'pipe' : 'inherit'],
        env: { ...process.env, ...noKeyring, ...testRendering, ...options.env },
      })
      driver.stdout?.on('data', (chunk: Buffer) => printed.push(chunk))
      driver.stderr?.on('data', (chunk: Buffer) => {
        printed.push(chunk)
        process.stderr.write(chunk)
      })
      const base = `http://127.0.0.1:${port}`
      try {
        if (!(await waitForDriver(base, driver))) {
          if (attempt < 5) continue
          throw new Error(`WebKitWebDriver ended with ${driver.exitCode ?? driver.signalCode}`)
        }
        const session = await WebDriverSession.create(base, {
          'webkitgtk:browserOptions': {
            binary: hostBinary,
            args: ['--automation', '--data-dir', dataDir],
          },
        })
        await session.setTimeouts({ script: 120_000, pageLoad: 30_000 })
        const host = new HostSession(driver, session, dataDir, ownsDataDir, printed)
        await host.waitForPage()
        return host
      } catch (error) {
        // A host that never came to the driver: where its threads were is where it waited.
        const stacks =
          error instanceof WebDriverError && error.error === 'timeout'
            ? await hostStacks(driver)
            : ''
        driver.kill()
        if (stacks) throw new Error(`${(error as Error).message}\n${stacks}`, { cause: error })
        throw error
      }
    }
  }

  /** The host process the driver started. */
  hostPid(): number {
    const [pid] = hostsBelow(this.driver)
    if (pid === undefined) throw new Error('the host process was not found')
    return pid
  }

  /**
   * Runs `script`, which ends by reloading the page, and waits for the new page: the old one is
   * marked first, so a page still showing the mark is the one that was asked to reload.
   */
  async reloadWith(script: string, ...args: unknown[]) {
    await this.session.execute(`window.__orvantaBeforeReload = true;\n${script}`, ...args)
    await waitFor(
      'the page to reload',
      () =>
        this.session.execute<boolean>('return !window.__orvantaBeforeReload').catch(() => false),
      { timeoutMs: 60_000 },
    )
    await this.waitForPage()
  }

  /** Waits until the page's module ran and rendered its root. */
  async waitForPage() {
    await waitFor(
      "the page's module to run (readyState complete and the bridge there)",
      () =>
        this.session
          .execute<boolean>(
            'return document.readyState === "complete" && !!window.__ORVANTA_HOST__',
          )
          .catch(() => false),
      { timeoutMs: 60_000 },
    )
  }

  async stop({ keepData = false } = {}) {
    let host: number | undefined
    try {
      host = this.hostPid()
    } catch {
      // already gone
    }
    // Its web and network processes hold the profile's files as well.
    const processes = host === undefined ? [] : [host, ...descendants(host, '')]
    // A driver that no longer answers is ended below all the same.
    await this.session.delete(30_000).catch(() => undefined)
    // The driver ends the host after the session, but not always before it answers: a driver
    // stopped meanwhile leaves the host running with nobody to close it, and the profile held.
    // So the host is closed as the desktop closes it (SIGTERM: the page's storage is flushed),
    // and the driver goes once the host and its helpers have ended.
    if (processes.length > 0) {
      signal(processes[0]!, 'SIGTERM')
      const ended = () => processes.every((p) => !isAlive(p))
      const closed = await waitFor('the host and its web and network processes to end', ended, {
        timeoutMs: 30_000,
      }).then(
        () => true,
        () => false,
      )
      if (!closed) {
        const left = processes.filter(isAlive)
        process.stderr.write(`host processes ${left.join(', ')} still ran 30 s after SIGTERM\n`)
        for (const p of left) signal(p, 'SIGKILL')
        await waitFor('the killed host processes to end', ended, { timeoutMs: 10_000 })
      }
    }
    if (this.driver.exitCode === null && this.driver.signalCode === null) {
      const exited = new Promise((r) => this.driver.once('exit', r))
      this.driver.kill()
      await waiting('WebKitWebDriver to exit', () => exited)
    }
    if (this.ownsDataDir && !keepData) rmSync(this.dataDir, { recursive: true, force: true })
  }
}
