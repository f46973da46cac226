// Dropping lectures on the real host: real GTK drags from a drag source under Xvfb.
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { dropFiles } from './harness/desktop'
import { HostSession } from './harness/host'

let work: string
let host: HostSession

type Drop = { type: string; paths?: string[] }

const recordDrops = () =>
  host.session.run(`async () => {
    window.__drops = []
    await window.__ORVANTA_HOST__.listen('orvanta://drag-drop', (e) => window.__drops.push(e.payload))
  }`)

const drops = () => host.session.execute<Drop[]>('return window.__drops')

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), 'orvanta-drop-e2e-'))
  host = await HostSession.start()
})

afterAll(async () => {
  await host?.stop()
  if (work) rmSync(work, { recursive: true, force: true })
})

describe('file drops on the real host', () => {
  it('carries a name that is not UTF-8 under a UTF-8 path that reads the real bytes', async () => {
    // Latin-1 bytes of "Vorlesung Übung.mp4": the 0xDC byte alone is not UTF-8.
    const name = Buffer.from('Vorlesung \xdcbung.mp4', 'latin1')
    const real = Buffer.concat([Buffer.from(`${work}/`), name])
    writeFileSync(real, Buffer.from('lecture bytes'))
    await recordDrops()

    await dropFiles([`file://${work}/Vorlesung%20%DCbung.mp4`])

    const last = (await drops()).at(-1)
    expect(last?.type).toBe('drop')
    const path = last?.paths?.[0] ?? ''
    expect(path.split('/').pop()).toBe('Vorlesung \ufffdbung.mp4')
    const text = await host.session.run<string>(
      `async (path) => {
        const { url } = await window.__ORVANTA_HOST__.invoke('plugin:fs|read_file', { path })
        return (await fetch(url)).text()
      }`,
      path,
    )
    expect(text).toBe('lecture bytes')
  })
})
