import { execFile, execFileSync, spawn, type ChildProcess } from 'node:child_process'
import { mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { promisify } from 'node:util'

// A throw-away desktop keyring for a scenario: a private session bus of its own (it starts no
// service on demand, so nothing else answers for the keyring) and gnome-keyring's Secret Service
// on it, unlocked, with its files in a folder that goes with it. The host reaches it through
// `env`; the keyring can be taken off the bus and brought back, as a desktop's can be locked away.

const run = promisify(execFile)

const busConfig = (socket: string) => `<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=${socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`

/** The profile-key items' attributes, as the host names them: the id the profile holds, and
 * the folder's path that versions before the id used. */
const idAttribute = 'profile-id'
const pathAttribute = 'profile'
const schema = ['xdg:schema', 'com.orvanta.app.ProfileKey']

/** The id a profile holds, written by the host at its first start. */
export function profileId(dataDir: string): string {
  return readFileSync(join(dataDir, 'profile-id'), 'utf8').trim()
}

function firstLine(child: ChildProcess): Promise<string> {
  return new Promise((resolve, reject) => {
    let text = ''
    child.stdout?.on('data', (chunk: Buffer) => {
      text += chunk.toString()
      const end = text.indexOf('\n')
      if (end >= 0) resolve(text.slice(0, end).trim())
    })
    child.once('exit', (code) =>
      reject(new Error(`dbus-daemon ended (${code}) before its address`)),
    )
  })
}

function ended(child: ChildProcess): Promise<void> {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve()
  return new Promise((resolve) => child.once('exit', () => resolve()))
}

export class TestKeyring {
  private daemon: ChildProcess | undefined

  private constructor(
    private readonly folder: string,
    private readonly bus: ChildProcess,
    /** What a process needs to reach this keyring's bus. */
    readonly env: Record<string, string>,
  ) {}

  static async start(): Promise<TestKeyring> {
    const folder = mkdtempSync(join(tmpdir(), 'orvanta-e2e-keyring-'))
    const config = join(folder, 'bus.conf')
    writeFileSync(config, busConfig(join(folder, 'bus')))
    const bus = spawn('dbus-daemon', [`--config-file=${config}`, '--nofork', '--print-address=1'], {
      stdio: ['ignore', 'pipe', 'inherit'],
    })
    const address = await firstLine(bus)
    // No accessibility bus on this one: GTK would only warn that it found none.
    const keyring = new TestKeyring(folder, bus, {
      DBUS_SESSION_BUS_ADDRESS: address,
      NO_AT_BRIDGE: '1',
    })
    await keyring.bringBack()
    return keyring
  }

  /** Starts the keyring's daemon (unlocked) and waits until it answers on the bus. */
  async bringBack() {
    if (this.daemon) return
    const home = join(this.folder, 'home')
    const runtime = join(this.folder, 'run')
    mkdirSync(join(home, 'data'), { recursive: true })
    mkdirSync(runtime, { recursive: true, mode: 0o700 })
    const daemon = spawn(
      'gnome-keyring-daemon',
      ['--foreground', '--unlock', '--components=secrets'],
      {
        stdio: ['pipe', 'ignore', 'inherit'],
        env: {
          ...process.env,
          ...this.env,
          HOME: home,
          XDG_DATA_HOME: join(home, 'data'),
          XDG_RUNTIME_DIR: runtime,
        },
      },
    )
    daemon.stdin?.end('orvanta-test-keyring')
    this.daemon = daemon
    for (const end = Date.now() + 30_000; !(await this.answers());) {
      if (daemon.exitCode !== null)
        throw new Error(`gnome-keyring-daemon ended (${daemon.exitCode})`)
      if (Date.now() > end) throw new Error('the keyring did not come up on its bus')
      await new Promise((r) => setTimeout(r, 50))
    }
  }

  /** Takes the keyring off the bus (its items stay in its files for the next bringBack). */
  async takeAway() {
    const daemon = this.daemon
    if (!daemon) return
    this.daemon = undefined
    daemon.kill()
    await ended(daemon)
    while (await this.answers()) await new Promise((r) => setTimeout(r, 50))
  }

  /** Whether the Secret Service is on the bus now. */
  private async answers(): Promise<boolean> {
    const { stdout } = await run(
      'dbus-send',
      [
        '--session',
        '--print-reply',
        '--dest=org.freedesktop.DBus',
        '/org/freedesktop/DBus',
        'org.freedesktop.DBus.NameHasOwner',
        'string:org.freedesktop.secrets',
      ],
      { env: { ...process.env, ...this.env } },
    )
    return /boolean true/.test(stdout)
  }

  private secretTool(...args: string[]) {
    return run('secret-tool', args, { env: { ...process.env, ...this.env } })
  }

  private async keysWith(attribute: string, value: string): Promise<string[]> {
    const { stdout, stderr } = await this.secretTool('search', '--all', attribute, value)
    return `${stdout}\n${stderr}`
      .split('\n')
      .filter((line) => line.startsWith('secret = '))
      .map((line) => line.slice('secret = '.length))
  }

  /** The profile keys the keyring holds for the profile in `dataDir`, found by its id. */
  profileKeys(dataDir: string): Promise<string[]> {
    return this.keysWith(idAttribute, profileId(dataDir))
  }

  /** The keys kept under a profile folder's path, as versions before the id kept them. */
  keysUnderPath(folder: string): Promise<string[]> {
    return this.keysWith(pathAttribute, realpathSync(folder))
  }

  /** Forgets the profile's key, as a reset keyring or another machine would not have it. */
  async forget(dataDir: string) {
    await this.secretTool('clear', idAttribute, profileId(dataDir))
  }

  /**
   * Turns the profile into one a version before the id left: its key kept under the folder's
   * path (as that version stored it, schema included) and no id in the folder.
   */
  async asBeforeTheId(dataDir: string) {
    const [key, ...more] = await this.profileKeys(dataDir)
    if (!key || more.length > 0) throw new Error('the profile has no one key to move')
    const path = realpathSync(dataDir)
    execFileSync(
      'secret-tool',
      ['store', `--label=Orvanta profile key (${path})`, ...schema, pathAttribute, path],
      { input: key, env: { ...process.env, ...this.env } },
    )
    await this.forget(dataDir)
    rmSync(join(dataDir, 'profile-id'))
  }

  async stop() {
    await this.takeAway()
    this.bus.kill()
    await ended(this.bus)
    rmSync(this.folder, { recursive: true, force: true })
  }
}

/**
 * For a host with no keyring of a scenario's own: a bus address that reaches nothing, so the host
 * never touches the keyring of the desktop the tests run on.
 */
export const noKeyring = { DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/orvanta-no-bus' }
