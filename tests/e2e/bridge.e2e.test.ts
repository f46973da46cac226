import { createHash } from 'node:crypto'
import {
  existsSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  renameSync,
  symlinkSync,
  writeFileSync,
} from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { writePieceUnits } from '../../web/host/files'
import type * as FileCalls from './fixtures/filesHostPage'
import { buildPageScript } from './fixtures/pageScript'
import { answerDialog, dropAndWait, windowsNamed } from './harness/desktop'
import { HostSession } from './harness/host'
import { PageError } from './harness/webdriver'

const invokeInPage = `(name, args) => window.__ORVANTA_HOST__.invoke(name, args)`

async function rejection(host: HostSession, name: string, args: unknown) {
  return pageRejection(host, invokeInPage, name, args)
}

/** What the page script's promise rejected with. */
async function pageRejection(host: HostSession, script: string, ...args: unknown[]) {
  try {
    await host.session.run(script, ...args)
  } catch (error) {
    if (error instanceof PageError) return error.value
    throw error
  }
  throw new Error(`${script} was not rejected`)
}

declare global {
  interface Window {
    orvantaFiles: typeof FileCalls
  }
}

describe('command bridge in the real host', () => {
  let host: HostSession
  beforeAll(async () => {
    host = await HostSession.start()
  })
  afterAll(async () => {
    await host?.stop()
  })

  it.each(['Proxy_llm', 'proxy_llm ', 'proxy_llmx'])(
    'rejects %j with Command {name} not found as a plain string',
    async (name) => {
      expect(await rejection(host, name, {})).toBe(`Command ${name} not found`)
    },
  )

  it('rejects a relay call without payload with the argument text', async () => {
    expect(await rejection(host, 'proxy_llm', {})).toBe(
      'invalid args `payload` for command `proxy_llm`: command proxy_llm missing required key payload',
    )
  })

  it.each([
    ['plugin:fs|stat', { path: '/etc/hostname' }],
    ['plugin:fs|open', { path: '/etc/hostname' }],
    ['plugin:window|set_size', {}],
    ['plugin:window|close', {}],
  ])('refuses the facility call %s outside the grant', async (name, args) => {
    expect(await rejection(host, name, args)).toBe(`${name} not allowed`)
  })

  it('refuses to read a file that was neither dropped nor chosen', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'orvanta-undropped-'))
    const file = join(dir, 'notes.txt')
    writeFileSync(file, 'private')
    expect(await rejection(host, 'plugin:fs|read_file', { path: file })).toBe(
      `forbidden path: ${file}`,
    )
    expect(await rejection(host, 'plugin:fs|write_text_file', { path: file, contents: 'x' })).toBe(
      `forbidden path: ${file}`,
    )
  })

  it('runs a call whose texts hold lone surrogates, which reach the host as U+FFFD', async () => {
    expect(await rejection(host, 'proxy_llm\ud800', {})).toBe('Command proxy_llm\ufffd not found')
    const file = join(mkdtempSync(join(tmpdir(), 'orvanta-surrogate-')), 'notes.md')
    writeFileSync(file, '')
    await dropAndWait(host, file)
    await host.session.run(
      `(path) => window.__ORVANTA_HOST__.invoke('plugin:fs|write_text_file',
        { path, contents: 'a\\ud800b\\udc00c\\ud83d\\ude00', ['k\\udfff']: 1 })`,
      file,
    )
    expect(readFileSync(file, 'utf8')).toBe('a\ufffdb\ufffdc\u{1f600}')
  })

  it('alert returns at once and confirm returns a promise of the answer', async () => {
    const before = await windowsNamed('Orvanta')
    // The call comes back while its message box is still open: answering it is the next step.
    const alerted = await host.session.execute<string>('return typeof window.alert("hello")')
    expect(alerted).toBe('undefined')
    await answerDialog('Orvanta', 'Return', before)

    await host.session.execute(
      'window.__confirmed = window.confirm("sure?"); window.__isPromise = window.__confirmed instanceof Promise; window.__confirmed.then((v) => { window.__answer = v })',
    )
    expect(await host.session.execute('return window.__isPromise')).toBe(true)
    await answerDialog('Orvanta', 'Escape', before)
    expect(await host.session.run('() => window.__confirmed')).toBe(false)
    const left = (await windowsNamed('Orvanta')).filter((id) => !before.includes(id))
    expect(left).toEqual([])
  })

  it('delivers a real file drop with its path, after which the file can be read', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'orvanta-drop-'))
    const file = join(dir, 'lecture one.mp4')
    const bytes = Buffer.from(Array.from({ length: 70_000 }, (_, i) => i % 251))
    writeFileSync(file, bytes)
    const other = join(dir, 'not-dropped.mp4')
    writeFileSync(other, 'x')
    // The events of the drag whose drop arrived (a drag lost on a busy display is made again).
    const drops = await dropAndWait(host, file)
    expect(drops.map((d) => d.type)).toContain('drop')
    expect(drops[0]).toEqual({ type: 'enter', paths: [file] })
    expect(drops.at(-1)).toEqual({ type: 'drop', paths: [file] })
    expect(drops.filter((d) => d.type === 'over').every((d) => d.paths === undefined)).toBe(true)

    const read = await host.session.run<number[]>(
      `async (path) => {
        const { url } = await window.__ORVANTA_HOST__.invoke('plugin:fs|read_file', { path })
        const bytes = new Uint8Array(await (await fetch(url)).arrayBuffer())
        return [bytes.length, bytes[0], bytes[250], bytes[251], bytes[69999]]
      }`,
      file,
    )
    expect(read).toEqual([70_000, 0, 250, 0, 69_999 % 251])
    expect(await rejection(host, 'plugin:fs|read_file', { path: other })).toBe(
      `forbidden path: ${other}`,
    )
  })

  it('serves the file that was checked when its name became a link before the fetch', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'orvanta-swap-'))
    const file = join(dir, 'lecture.mp4')
    writeFileSync(file, 'the dropped lecture')
    const secret = join(mkdtempSync(join(tmpdir(), 'orvanta-outside-')), 'secret.txt')
    writeFileSync(secret, 'outside the scope')
    await dropAndWait(host, file)
    const { url } = await host.session.run<{ url: string }>(
      `(path) => window.__ORVANTA_HOST__.invoke('plugin:fs|read_file', { path })`,
      file,
    )
    renameSync(file, join(dir, 'moved.mp4'))
    symlinkSync(secret, file)
    const served = await host.session.run<string>(`async (url) => (await fetch(url)).text()`, url)
    expect(served).toBe('the dropped lecture')
  })

  describe('writing a file through its upload address', () => {
    let dir = ''
    const sha256 = (bytes: Buffer) => createHash('sha256').update(bytes).digest('hex')
    const writeInPage = `(path, contents) => window.orvantaFiles.writeTextFile(path, contents)`
    beforeAll(async () => {
      await host.session.execute(
        await buildPageScript('tests/e2e/fixtures/filesHostPage.ts', 'orvantaFiles'),
      )
      dir = mkdtempSync(join(tmpdir(), 'orvanta-write-'))
      writeFileSync(join(dir, 'old.md'), 'an earlier, longer export '.repeat(10_000))
      mkdirSync(join(dir, 'folder.md'))
      await dropAndWait(host, dir) // the folder: everything below it may be written
    })

    it('lands a long export byte for byte, replacing the old file', async () => {
      // Lecture notes of two and a half pieces, the second cut falling inside a surrogate pair.
      const block = '第3讲：热方程 😀 flux = -k∇u\n'
      const lead = (writePieceUnits * 2 - 1 - block.indexOf('😀') + block.length) % block.length
      const units = writePieceUnits * 2.5
      const text = ('#'.repeat(lead) + block.repeat(Math.ceil(units / block.length))).slice(
        0,
        units,
      )
      expect(text.codePointAt(writePieceUnits * 2 - 1)).toBe(0x1f600)
      const expected = Buffer.from(text, 'utf8')
      for (const name of ['new.md', 'old.md']) {
        const path = join(dir, name)
        await host.session.run(
          `(lead, block, units, path) =>
            window.orvantaFiles.writeTextFile(path, ('#'.repeat(lead) + block.repeat(Math.ceil(units / block.length))).slice(0, units))`,
          lead,
          block,
          units,
          path,
        )
        const written = readFileSync(path)
        expect([written.length, sha256(written)]).toEqual([expected.length, sha256(expected)])
      }
      expect(readdirSync(dir).sort()).toEqual(['folder.md', 'new.md', 'old.md'])
    })

    it('fails with its text, writing nothing, where the path is refused or taken', async () => {
      const undropped = join(mkdtempSync(join(tmpdir(), 'orvanta-undropped-')), 'export.md')
      expect(await pageRejection(host, writeInPage, undropped, 'x')).toBe(
        `forbidden path: ${undropped}`,
      )
      expect(existsSync(undropped)).toBe(false)
      const folder = join(dir, 'folder.md')
      expect(await pageRejection(host, writeInPage, folder, 'x'.repeat(100))).toBe(
        `failed to write file at path: ${folder}: Is a directory`,
      )
      expect(readdirSync(dir).filter((name) => name.startsWith('.'))).toEqual([])
    })

    it('takes an upload once, and its pieces only through the bridge', async () => {
      const path = join(dir, 'once.md')
      const answers = await host.session.run<string[]>(
        `async (path) => {
          const bridge = window.__ORVANTA_HOST__
          const { url } = await bridge.invoke('plugin:fs|write_text_file', { path })
          const answers = []
          for (const init of [{ method: 'GET' }, { method: 'POST', body: 'posted' }]) {
            const response = await fetch(url + '/last', init)
            answers.push(response.status + ' ' + (await response.text()))
          }
          for (const text of ['once', 'twice']) {
            answers.push(await bridge.invoke('upload_piece', { url, text, last: true })
              .then(() => 'written', (error) => error))
          }
          return answers
        }`,
        path,
      )
      const refused =
        "405 an upload's pieces are sent with the upload_piece command, never as a request body"
      expect(answers).toEqual([refused, refused, 'written', 'unknown write ticket'])
      expect(readFileSync(path, 'utf8')).toBe('once')
    })
  })
})

describe('profile across restarts', () => {
  it('keeps localStorage and an IndexedDB blob', async () => {
    const first = await HostSession.start()
    const dataDir = first.dataDir
    await first.session.run(`async () => {
      localStorage.setItem('orvanta-restart-check', 'kept ✓')
      const db = await new Promise((resolve, reject) => {
        const open = indexedDB.open('restart-check', 1)
        open.onupgradeneeded = () => open.result.createObjectStore('blobs')
        open.onsuccess = () => resolve(open.result)
        open.onerror = () => reject(open.error)
      })
      await new Promise((resolve, reject) => {
        const tx = db.transaction('blobs', 'readwrite')
        tx.objectStore('blobs').put(new File([new Uint8Array(4096).fill(7)], 'a.mp3', { type: 'audio/mpeg' }), 'k')
        tx.oncomplete = resolve
        tx.onerror = () => reject(tx.error)
      })
      db.close()
    }`)
    await first.stop({ keepData: true })

    const second = await HostSession.start({ dataDir })
    try {
      const found = await second.session.run(`async () => {
        const db = await new Promise((resolve, reject) => {
          const open = indexedDB.open('restart-check', 1)
          open.onsuccess = () => resolve(open.result)
          open.onerror = () => reject(open.error)
        })
        const blob = await new Promise((resolve, reject) => {
          const req = db.transaction('blobs').objectStore('blobs').get('k')
          req.onsuccess = () => resolve(req.result)
          req.onerror = () => reject(req.error)
        })
        const bytes = new Uint8Array(await blob.arrayBuffer())
        return [localStorage.getItem('orvanta-restart-check'), blob.name, blob.type, blob.size, bytes[4095]]
      }`)
      expect(found).toEqual(['kept ✓', 'a.mp3', 'audio/mpeg', 4096, 7])
    } finally {
      await second.stop()
    }
  })
})
