// Local processes that connect to the running host's instance socket and say nothing, as any
// process of the user could: the window's main loop goes on answering the page and a later start
// on the same profile, and the host drops the silent clients at their deadline.
import { spawn } from 'node:child_process'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { bridgeCall } from './harness/bridgeCall'
import { HostSession, hostBinary } from './harness/host'
import { SilentCrowd } from './harness/silentClients'

let host: HostSession

const call = (name: string, args: Record<string, unknown>) => bridgeCall(host, name, args)

/** A later start on the same profile: its exit code once it ended. */
function laterStart(dataDir: string): Promise<number | null> {
  const later = spawn(hostBinary, ['--data-dir', dataDir], { stdio: 'ignore' })
  return new Promise((resolve) => later.once('exit', (code) => resolve(code)))
}

beforeAll(async () => {
  host = await HostSession.start()
})

afterAll(async () => {
  await host?.stop()
})

describe('the instance socket', () => {
  it('never lets silent local clients hold up the page or a later start', async ({ annotate }) => {
    const invalid = { payload: { apiUrl: '/api/llm/none', headers: {}, body: '' } }
    const alone = performance.now()
    expect(await call('proxy_llm', invalid)).toEqual({ ok: false, error: 'invalid llm api url' })
    const aloneMs = performance.now() - alone

    const crowd = new SilentCrowd(join(host.dataDir, 'instance.socket'), 25)
    await crowd.connected()
    const crowded = performance.now()
    expect(await call('proxy_llm', invalid)).toEqual({ ok: false, error: 'invalid llm api url' })
    const crowdedMs = performance.now() - crowded
    // A scenario measure on a shared machine, not evidence: bench/instance compares it properly.
    await annotate(
      `bridge call: ${aloneMs.toFixed(0)} ms alone, ${crowdedMs.toFixed(0)} ms beside 25 silent ` +
        `clients`,
    )
    expect(await laterStart(host.dataDir)).toBe(0)

    // The last ones, no longer replaced, are dropped by the host too, having been sent nothing.
    const last = crowd.stop()
    await Promise.all(last.map((client) => client.closed))
    expect(crowd.dropped.length).toBeGreaterThanOrEqual(25)
    expect(crowd.dropped.map((client) => client.received).filter(Boolean)).toEqual([])
    expect(await call('proxy_llm', invalid)).toEqual({ ok: false, error: 'invalid llm api url' })
  })
})
