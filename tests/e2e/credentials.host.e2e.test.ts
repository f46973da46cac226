// Credentials entered as a user does, in the real host with a desktop keyring: typed into the
// settings dialog, used by an import against the loopback services (upload, submit, model calls,
// one refused), kept across a restart, and found nowhere as typed: the page's storage holds them
// sealed with the profile's key, which only the keyring holds, and nothing the host printed with
// the page's console switched on carries them.
import { execFileSync } from 'node:child_process'
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, relative } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { AsrFake } from '../fakes/asrFake'
import { startLlmFake, type LlmFake } from '../fakes/llmFake'
import { loopbackFetch } from '../fakes/tosFetch'
import { TosFake } from '../fakes/tosFake'
import { createTestTls } from '../fakes/tosTls'
import { HostSession } from './harness/host'
import { TestKeyring } from './harness/keyring'
import { pageActions } from './peripheryPage'
import { chooseFiles, newTopic, readStored, topicFinished, topics } from './transcriptionHostPage'
import type { Topic } from '../../web/store/types'

const ENDPOINT_HOST = 'tos.localhost'
const BUCKET = 'lectures'

// Distinctive enough that any copy of them, anywhere, is theirs.
const secrets = {
  asrAppKey: 'appkey-Qv7Lm2Zp9Rt4',
  asrAccessKey: 'asraccess-Hx3Nw8Kd5Jc1',
  tosAccessKey: 'AKLTperiphery6Fs2Gy7Bu',
  tosSecretKey: 'tossecret-Pe4Vb9Xa3Mq8',
  llmApiKey: 'sk-periphery-Wz5Tc1Ln6Dr0',
} as const

let work: string
let dataDir: string
let lecture: string
let store: TosFake
let speech: AsrFake
let model: LlmFake
let env: Record<string, string>
let host: HostSession
let keyring: TestKeyring
const printed: Buffer[] = []

const {
  page,
  until,
  shown,
  screenshot,
  clickText,
  typeInto: typeIntoField,
} = pageActions(() => host)

let running = false

async function startHost() {
  host = await HostSession.start({ dataDir, env, captureOutput: true })
  running = true
}

async function stopHost() {
  if (!running) return
  running = false
  await host.stop()
  printed.push(host.output())
}

const typeInto = (key: string, text: string) =>
  typeIntoField(`[data-model-settings] [data-setting="${key}"]`, text)

async function importLecture(): Promise<Topic> {
  const known = new Set((await topics(host)).map((t) => t.id))
  await chooseFiles(host, 'input[data-import-input]', [lecture])
  const { id } = await newTopic(host, known)
  await topicFinished(host, id)
  return until('the course run to end', async () => {
    const topic = (await topics(host)).find((t) => t.id === id)
    return topic && topic.outlineStatus === 'done' && topic.mindmapStatus === 'error' && topic
  })
}

// Every file below `dir`, with its path relative to it.
function filesBelow(dir: string): string[] {
  return readdirSync(dir, { recursive: true, withFileTypes: true })
    .filter((entry) => entry.isFile())
    .map((entry) => relative(dir, join(entry.parentPath, entry.name)))
}

// A file's bytes; none for one that went away since it was listed (the web view's own processes
// may still be closing their databases as the host ends).
function bytesOf(file: string): Buffer {
  try {
    return readFileSync(join(dataDir, file))
  } catch (error) {
    if ((error as NodeJS.ErrnoException).code === 'ENOENT') return Buffer.alloc(0)
    throw error
  }
}

// Which of the secrets `bytes` holds, as UTF-8 or as UTF-16LE.
function secretsIn(bytes: Buffer): string[] {
  return Object.values(secrets).filter(
    (secret) =>
      bytes.includes(Buffer.from(secret, 'utf8')) || bytes.includes(Buffer.from(secret, 'utf16le')),
  )
}

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), 'orvanta-e2e-credentials-'))
  dataDir = join(work, 'profile')
  lecture = join(work, 'lecture.mp4')
  execFileSync('ffmpeg', [
    ...['-hide_banner', '-loglevel', 'error', '-y'],
    ...['-f', 'lavfi', '-i', 'testsrc=size=160x120:rate=5'],
    ...['-f', 'lavfi', '-i', 'sine=frequency=440:duration=2'],
    ...['-shortest', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac', lecture],
  ])
  const tls = createTestTls([`*.${ENDPOINT_HOST}`])
  const certificate = join(work, 'store-cert.pem')
  writeFileSync(certificate, tls.cert)
  store = new TosFake({
    key: tls.key,
    cert: tls.cert,
    endpointHost: ENDPOINT_HOST,
    accessKeyId: secrets.tosAccessKey,
    secretKey: secrets.tosSecretKey,
  })
  speech = new AsrFake({
    appKey: secrets.asrAppKey,
    accessKey: secrets.asrAccessKey,
    fetchAudio: loopbackFetch(tls.ca),
  })
  model = await startLlmFake()
  model.apiKey = secrets.llmApiKey
  // The mind map is refused as a service refuses a call: its text must not carry the key either.
  model.setHandler((request) =>
    request.kind === 'mindmap'
      ? {
          status: 401,
          contentType: 'application/json',
          body: JSON.stringify({ error: { message: 'Authentication Fails', type: 'auth' } }),
        }
      : undefined,
  )
  await Promise.all([store.start(), speech.start()])
  keyring = await TestKeyring.start()
  env = {
    ...keyring.env,
    ORVANTA_CONSOLE: '1',
    ORVANTA_ASR_ORIGIN: speech.origin,
    ORVANTA_LLM_CHAT_ORIGIN: model.origin,
    ORVANTA_LLM_RESPONSES_ORIGIN: model.origin,
    ORVANTA_TEST_TLS_CERT: certificate,
    ORVANTA_TEST_TLS_HOSTS: `${BUCKET}.${ENDPOINT_HOST}`,
  }
  await startHost()
}, 180_000)

afterAll(async () => {
  await stopHost()
  await Promise.all([store?.stop(), speech?.stop(), model?.close(), keyring?.stop()])
  if (work) rmSync(work, { recursive: true, force: true })
})

describe('credentials entered in the settings dialog', () => {
  it('are typed into the dialog, masked where secret, and saved', async () => {
    await clickText('aside[data-sidebar] button', '模型设置')
    await until('the settings dialog', () => shown('[data-model-settings]'))
    const fields: [string, string][] = [
      ...Object.entries(secrets),
      ['tosBucket', BUCKET],
      ['tosRegion', 'cn-test'],
      ['tosEndpoint', `https://${store.endpoint}/`],
    ]
    for (const [key, text] of fields) await typeInto(key, text)
    expect(
      await page<Record<string, string>>(
        `return Object.fromEntries([...document.querySelectorAll('[data-model-settings] input[data-setting]')].map((i) => [i.dataset.setting, i.type]))`,
      ),
    ).toMatchObject({
      asrAppKey: 'text',
      asrAccessKey: 'password',
      tosAccessKey: 'text',
      tosSecretKey: 'password',
      llmApiKey: 'password',
    })
    await screenshot('host-settings-filled.png')

    await clickText('[data-model-settings] button', '保存设置')
    await until('the dialog closed', async () => !(await shown('[data-model-settings]')))
    const stored = await readStored<{ state: { settings: Record<string, string> } }>(
      host,
      'orvanta-model-settings',
    )
    expect(stored?.state.settings).toMatchObject({ ...secrets, tosBucket: BUCKET })
  })

  it('reach the services on an import, a refused call among its calls', async () => {
    const topic = await importLecture()
    expect(topic.audioStatus, JSON.stringify(topic.asrDebug)).toBe('done')
    // The services check what they are given: the keys in the speech headers, the V4 signature
    // made with the storage keys, the bearer key on every model call.
    expect(speech.rejections).toEqual([])
    expect(speech.submits).toBe(1)
    expect(store.requests.filter((r) => r.method === 'PUT').map((r) => r.status)).toEqual([200])
    expect(model.requests.length).toBeGreaterThan(1)
    for (const request of model.requests)
      expect(request.headers.authorization).toBe(`Bearer ${secrets.llmApiKey}`)
    expect(model.requests.at(-1)?.kind).toBe('mindmap')
    expect(topic.mindmapError ?? '').not.toContain(secrets.llmApiKey)
  })

  it('are kept across a restart and used again', async () => {
    await stopHost()
    await startHost()
    const calls = model.requests.length
    await importLecture()
    expect(speech.rejections).toEqual([])
    expect(speech.submits).toBe(2)
    expect(store.requests.filter((r) => r.method === 'PUT').map((r) => r.status)).toEqual([
      200, 200,
    ])
    expect(model.requests.length).toBeGreaterThan(calls + 1)
    for (const request of model.requests.slice(calls))
      expect(request.headers.authorization).toBe(`Bearer ${secrets.llmApiKey}`)
  })

  it('are found nowhere as typed: sealed in the page storage, their key only in the keyring', async () => {
    // The page's console reaches the output: a line logged from the page is there.
    await page(`console.log('console-probe-' + 'periphery')`)
    await until('the console line in the output', async () =>
      host.output().includes('console-probe-periphery'),
    )
    await stopHost()

    const keys = await keyring.profileKeys(dataDir)
    expect(keys).toHaveLength(1)
    const profileKey = keys[0] ?? ''
    const files = filesBelow(dataDir)
    const storage = files.filter((file) => /^page-storage\.sqlite(-wal|-shm|-journal)?$/.test(file))
    expect(storage.length).toBeGreaterThan(0)
    const stored = Buffer.concat(storage.map(bytesOf))
    // The settings are stored, sealed: the search below looks where they are.
    expect(stored.includes(Buffer.from('orvanta-sealed:1:', 'utf16le'))).toBe(true)
    // The storage's access key id is an identifier the object store's protocol puts in every
    // presigned address, and the topic keeps its upload's addresses: only the page storage may
    // hold it, and nothing may hold the others.
    const withoutKeyId: string[] = Object.values(secrets).filter(
      (secret) => secret !== secrets.tosAccessKey,
    )
    expect(secretsIn(stored).filter((secret) => withoutKeyId.includes(secret))).toEqual([])
    const elsewhere = files
      .filter((file) => !storage.includes(file))
      .map((file) => [file, secretsIn(bytesOf(file))] as const)
      .filter(([, found]) => found.length > 0)
    expect(elsewhere).toEqual([])
    const keyHeld = files.filter((file) => bytesOf(file).includes(Buffer.from(profileKey)))
    expect(keyHeld).toEqual([])
    const output = Buffer.concat(printed)
    expect(output.includes('console-probe-periphery')).toBe(true)
    expect(secretsIn(output)).toEqual([])
    expect(output.includes(Buffer.from(profileKey))).toBe(false)
    expect(output.toString()).not.toContain('credentials are stored unencrypted')
  })
})
