// Starts the real host under WebKitWebDriver with a fresh profile and hands out the session.
import { spawn, type ChildProcess } from 'node:child_process'
import { mkdtempSync, readFileSync, readlinkSync, rmSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { noKeyring } from './keyring'
import { descendants } from './processes'
import { WebDriverSession } from './webdriver'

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

async function waitForDriver(base: string, driver: ChildProcess) {
  for (let i = 0; i < 200; i++) {
    if (driver.exitCode !== null) throw new Error(`WebKitWebDriver exited with ${driver.exitCode}`)
    try {
      const r = await fetch(`${base}/status`)
      if (r.ok) return
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 50))
  }
  throw new Error('WebKitWebDriver did not start')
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
    const port = await freePort()
    const capture = options.captureOutput === true
    const driver = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], {
      stdio: ['ignore', capture ? 'pipe' : 'ignore', capture ? 'pipe' : 'inherit'],
      env: { ...process.env, ...noKeyring, ...testRendering, ...options.env },
    })
    const printed: Buffer[] = []
    driver.stdout?.on('data', (chunk: Buffer) => printed.push(chunk))
    driver.stderr?.on('data', (chunk: Buffer) => {
      printed.push(chunk)
      process.stderr.write(chunk)
    })
    const base = `http://127.0.0.1:${port}`
    try {
      await waitForDriver(base, driver)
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
      driver.kill()
      throw error
    }
  }

  /** The host process the driver started. */
  hostPid(): number {
    const pid = descendants(this.driver.pid ?? -1, '').find((p) => {
      try {
        return readlinkSync(`/proc/${p}/exe`) === hostBinary
      } catch {
        return false
      }
    })
    if (pid === undefined) throw new Error('the host process was not found')
    return pid
  }

  /**
   * Runs `script`, which ends by reloading the page, and waits for the new page: the old one is
   * marked first, so a page still showing the mark is the one that was asked to reload.
   */
  async reloadWith(script: string, ...args: unknown[]) {
    await this.session.execute(`window.__orvantaBeforeReload = true;\n${script}`, ...args)
    for (const end = Date.now() + 60_000; ;) {
      const fresh = await this.session
        .execute<boolean>('return !window.__orvantaBeforeReload')
        .catch(() => false)
      if (fresh) break
      if (Date.now() > end) throw new Error('the page did not reload')
      await new Promise((r) => setTimeout(r, 50))
    }
    await this.waitForPage()
  }

  /** Waits until the page's module ran and rendered its root. */
  async waitForPage() {
    for (let i = 0; i < 200; i++) {
      const ready = await this.session
        .execute<boolean>('return document.readyState === "complete" && !!window.__ORVANTA_HOST__')
        .catch(() => false)
      if (ready) return
      await new Promise((r) => setTimeout(r, 50))
    }
    throw new Error('the page did not load')
  }

  async stop({ keepData = false } = {}) {
    let host: number | undefined
    try {
      host = this.hostPid()
    } catch {
      // already gone
    }
    await this.session.delete().catch(() => undefined)
    if (this.driver.exitCode === null && this.driver.signalCode === null) {
      this.driver.kill()
      await new Promise((r) => this.driver.once('exit', r))
    }
    // The host holds the profile until it ends: a restart on it must not find it still running.
    if (host !== undefined) {
      for (let i = 0; i < 600 && isAlive(host); i++) await new Promise((r) => setTimeout(r, 50))
      if (isAlive(host)) process.kill(host, 'SIGKILL')
      for (let i = 0; i < 200 && isAlive(host); i++) await new Promise((r) => setTimeout(r, 50))
    }
    if (this.ownsDataDir && !keepData) rmSync(this.dataDir, { recursive: true, force: true })
  }
}
