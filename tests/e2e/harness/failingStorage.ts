// Making the host's page storage fail as a student's disk does: a profile on a small filesystem
// that can be filled and freed, and another program holding the database's write lock.
import { execFile, spawn, type ChildProcess } from 'node:child_process'
import { closeSync, mkdtempSync, openSync, rmSync, writeSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { promisify } from 'node:util'

const run = promisify(execFile)
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))

/** Whether this process may mount a filesystem (the small profiles need it). */
export const canMount = process.getuid?.() === 0

export const storageDatabase = (dataDir: string) => join(dataDir, 'page-storage.sqlite')
const keyBlob = (key: string) => `X'${Buffer.from(key, 'utf16le').toString('hex')}'`

/** Whether the database itself holds `key`, as another program reads it. */
export async function onDisk(dataDir: string, key: string): Promise<boolean> {
  const { stdout } = await run('sqlite3', [
    storageDatabase(dataDir),
    `SELECT count(*) FROM entries WHERE key = ${keyBlob(key)}`,
  ])
  return stdout.trim() === '1'
}

const mounts = new Set<string>()

/** A profile on its own 20 MiB filesystem, so it can be filled. */
export async function smallProfile(): Promise<string> {
  const dataDir = mkdtempSync(join(tmpdir(), 'orvanta-failing-'))
  await run('mount', ['-t', 'tmpfs', '-o', 'size=20m', 'tmpfs', dataDir])
  mounts.add(dataDir)
  return dataDir
}

/** Unmounts and removes every small profile; once their hosts have ended. */
export async function removeSmallProfiles() {
  for (const dataDir of mounts) {
    // WebKit's helper processes may hold the mount for a moment after the host ended.
    for (let i = 0; i < 50; i++) {
      const done = await run('umount', [dataDir]).then(
        () => true,
        () => false,
      )
      if (done) break
      await sleep(200)
    }
    await run('umount', ['-l', dataDir]).catch(() => undefined)
    rmSync(dataDir, { recursive: true, force: true })
  }
  mounts.clear()
}

/** Writes a file until the filesystem refuses more; removing it frees the disk. */
export function fill(dataDir: string): string {
  const filler = join(dataDir, 'filler')
  const fd = openSync(filler, 'w')
  const block = Buffer.alloc(1 << 16, 120)
  try {
    for (;;) writeSync(fd, block)
  } catch (error) {
    if ((error as NodeJS.ErrnoException).code !== 'ENOSPC') throw error
  } finally {
    closeSync(fd)
  }
  return filler
}

/**
 * Holds the database's write lock from another process until its input closes (`release`), or
 * for `seconds` at most, as a backup tool holds it for a while. `alone` holds the database
 * exclusively, so that reads find it locked too.
 */
export async function holdWriteLock(
  dataDir: string,
  seconds = 25,
  { alone = false } = {},
): Promise<ChildProcess> {
  const holder = spawn(
    'python3',
    [
      '-c',
      `import select, sqlite3, sys
db = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=30)
if sys.argv[3] == 'alone':
    db.execute('PRAGMA locking_mode=EXCLUSIVE')
    db.execute('BEGIN EXCLUSIVE')
    db.execute('SELECT count(*) FROM entries').fetchall()
else:
    db.execute('BEGIN IMMEDIATE')
print('locked', flush=True)
select.select([sys.stdin], [], [], float(sys.argv[2]))
db.execute('ROLLBACK')`,
      storageDatabase(dataDir),
      String(seconds),
      alone ? 'alone' : 'write',
    ],
    { stdio: ['pipe', 'pipe', 'inherit'] },
  )
  await new Promise<void>((resolveLocked, reject) => {
    holder.stdout?.on('data', (chunk: Buffer) => {
      if (chunk.toString().includes('locked')) resolveLocked()
    })
    holder.once('exit', (code) => reject(new Error(`the lock holder ended with ${code}`)))
  })
  return holder
}

/** Lets the lock go and waits until its holder has ended. */
export async function release(holder: ChildProcess) {
  if (holder.exitCode !== null || holder.signalCode !== null) return
  const ended = new Promise((r) => holder.once('exit', r))
  holder.stdin?.end()
  await ended
}
