import { createHash, createHmac } from 'node:crypto'
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { loopbackFetch } from '../../tests/fakes/tosFetch'
import { TosFake } from '../../tests/fakes/tosFake'
import { createTestTls, type TestTls } from '../../tests/fakes/tosTls'
import { createDefaultSettings, useModelSettingsStore, type ModelSettings } from '../store/settings'
import { presignTosUrl } from './tosSign'
import { buildAudioObjectKey, joinPublicUrl, presignLifetime, uploadAudio } from './upload'

const SIGNED_AT = new Date('2024-03-05T06:07:08.250Z')

function sha256Hex(text: string): string {
  return createHash('sha256').update(text).digest('hex')
}

function referenceSignature(canonicalRequest: string, secret: string, endpoint: string): string {
  const scope = `20240305/${endpoint}/tos/request`
  const stringToSign = `TOS4-HMAC-SHA256\n20240305T060708Z\n${scope}\n${sha256Hex(canonicalRequest)}`
  let key: Buffer = Buffer.from(secret)
  for (const part of ['20240305', endpoint, 'tos', 'request']) {
    key = createHmac('sha256', key).update(part).digest()
  }
  return createHmac('sha256', key).update(stringToSign).digest('hex')
}

describe('presignTosUrl', () => {
  const endpoint = 'tos-cn-beijing.volces.com'
  const query =
    'X-Tos-Algorithm=TOS4-HMAC-SHA256&X-Tos-Content-Sha256=UNSIGNED-PAYLOAD' +
    '&X-Tos-Credential=AKLTtest%2F20240305%2Ftos-cn-beijing.volces.com%2Ftos%2Frequest' +
    '&X-Tos-Date=20240305T060708Z&X-Tos-Expires=600&X-Tos-SignedHeaders=host'

  it.each([
    {
      key: 'orvanta/asr-audio/1709618828250-k3j9x2ab.mp3',
      urlPath: 'orvanta/asr-audio/1709618828250-k3j9x2ab.mp3',
      canonicalPath: '/orvanta/asr-audio/1709618828250-k3j9x2ab.mp3',
    },
    {
      key: 'my notes/week 1#2 (intro)!.mp3',
      urlPath: 'my%20notes/week%201%232%20(intro)!.mp3',
      canonicalPath: '/my%20notes/week%201%232%20%28intro%29%21.mp3',
    },
    {
      key: "讲座/it's*~.mp3",
      urlPath: "%E8%AE%B2%E5%BA%A7/it's*~.mp3",
      canonicalPath: '/%E8%AE%B2%E5%BA%A7/it%27s%2A~.mp3',
    },
  ])('signs $key in the virtual-host form', async ({ key, urlPath, canonicalPath }) => {
    const url = await presignTosUrl({
      method: 'PUT',
      bucket: 'lectures',
      endpoint,
      key,
      accessKeyId: 'AKLTtest',
      secretKey: 'c2VjcmV0',
      expiresSeconds: 600,
      now: SIGNED_AT,
    })
    const canonicalRequest = [
      'PUT',
      canonicalPath,
      query,
      'host:lectures.tos-cn-beijing.volces.com',
      '',
      'host',
      'UNSIGNED-PAYLOAD',
    ].join('\n')
    const signature = referenceSignature(canonicalRequest, 'c2VjcmV0', endpoint)
    expect(url).toBe(
      `https://lectures.tos-cn-beijing.volces.com/${urlPath}?${query}&X-Tos-Signature=${signature}`,
    )
  })

  it('signs GET and PUT of the same key differently', async () => {
    const input = {
      bucket: 'lectures',
      endpoint,
      key: 'a.mp3',
      accessKeyId: 'AKLTtest',
      secretKey: 'c2VjcmV0',
      expiresSeconds: 600,
      now: SIGNED_AT,
    }
    const put = await presignTosUrl({ ...input, method: 'PUT' })
    const get = await presignTosUrl({ ...input, method: 'GET' })
    expect(put.split('X-Tos-Signature=')[0]).toBe(get.split('X-Tos-Signature=')[0])
    expect(put).not.toBe(get)
  })

  it.each(['ab', 'Lectures', '-lectures', 'lectures-', 'lec_tures', 'a'.repeat(64)])(
    'refuses the bucket name %j',
    async (bucket) => {
      await expect(
        presignTosUrl({
          method: 'PUT',
          bucket,
          endpoint,
          key: 'a.mp3',
          accessKeyId: 'AK',
          secretKey: 'SK',
          expiresSeconds: 600,
          now: SIGNED_AT,
        }),
      ).rejects.toThrow(/invalid TOS bucket name/)
    },
  )
})

describe('presignLifetime', () => {
  it.each([
    ['abc', 3600],
    ['0', 3600],
    ['', 3600],
    ['600', 600],
    ['86400', 86400],
  ])('reads %j as %d seconds', (setting, seconds) => {
    expect(presignLifetime(setting)).toBe(seconds)
  })
})

describe('joinPublicUrl', () => {
  it.each([
    ['https://cdn.example.com', 'orvanta/a.mp3', 'https://cdn.example.com/orvanta/a.mp3'],
    ['https://cdn.example.com/', 'orvanta/a.mp3', 'https://cdn.example.com/orvanta/a.mp3'],
    [
      'https://cdn.example.com/audio/',
      'my dir/a#1.mp3',
      'https://cdn.example.com/audio/my%20dir/a%231.mp3',
    ],
    ['https://cdn.example.com', 'x/(1)!.mp3', 'https://cdn.example.com/x/(1)!.mp3'],
  ])('joins %j and %j', (base, key, url) => {
    expect(joinPublicUrl(base, key)).toBe(url)
  })
})

function configure(settings: Partial<ModelSettings>): void {
  useModelSettingsStore.getState().replaceSettings({ ...createDefaultSettings(), ...settings })
}

describe('buildAudioObjectKey', () => {
  beforeEach(() => configure({}))

  it('makes prefix, time, random part and extension, new on every call', () => {
    const first = buildAudioObjectKey()
    expect(first).toMatch(/^orvanta\/asr-audio\/\d{13}-[0-9a-z]{1,8}\.mp3$/)
    expect(buildAudioObjectKey()).not.toBe(first)
  })

  it('keeps the prefix unchanged and lower-cases the format', () => {
    configure({ tosObjectPrefix: 'courses/ math /', asrAudioFormat: 'WAV' })
    expect(buildAudioObjectKey()).toMatch(/^courses\/ math \/\/\d{13}-[0-9a-z]{1,8}\.wav$/)
  })
})

describe('uploadAudio', () => {
  let tls: TestTls
  let store: TosFake
  let clock = Date.now()
  const audio = () =>
    new Blob([new Uint8Array([0x49, 0x44, 0x33, 4, 0, 0])], { type: 'audio/mpeg' })

  beforeAll(async () => {
    tls = createTestTls(['*.tos.orvanta.test'])
    store = new TosFake({
      key: tls.key,
      cert: tls.cert,
      endpointHost: 'tos.orvanta.test',
      accessKeyId: 'AKLTtest',
      secretKey: 'c2VjcmV0',
      now: () => clock,
    })
    await store.start()
  })

  afterAll(() => store.stop())

  beforeEach(() => {
    clock = Date.now()
    store.objects.clear()
    store.requests.length = 0
    vi.stubGlobal('fetch', loopbackFetch(tls.ca))
    configure({
      tosBucket: 'lectures',
      tosEndpoint: `https://${store.endpoint}/`,
      tosAccessKey: 'AKLTtest',
      tosSecretKey: 'c2VjcmV0',
    })
  })

  afterEach(() => {
    vi.unstubAllGlobals()
    vi.restoreAllMocks()
  })

  it('uploads the blob with a PUT the store accepts and returns a readable GET URL', async () => {
    const result = await uploadAudio(audio())
    expect(result).not.toBeNull()
    expect(result!.putStatus).toBe(200)
    expect(result!.audioUrl).toBe(result!.signedGetUrl)
    const put = store.requests.find((r) => r.method === 'PUT')!
    expect(put).toMatchObject({ bucket: 'lectures', status: 200 })
    expect(store.objects.get(`lectures/${put.key}`)!.contentType).toBe('audio/mpeg')

    const read = await fetch(result!.signedGetUrl)
    expect(read.status).toBe(200)
    expect(new Uint8Array(await read.arrayBuffer())).toEqual(
      new Uint8Array([0x49, 0x44, 0x33, 4, 0, 0]),
    )
  })

  it('gives the same URLs for an endpoint with and without scheme and trailing slash', async () => {
    vi.useFakeTimers({ toFake: ['Date'], now: Date.now() })
    vi.spyOn(Math, 'random').mockReturnValue(0.123456789)
    const urls: string[] = []
    for (const endpoint of [
      `https://${store.endpoint}/`,
      store.endpoint,
      `http://${store.endpoint}//`,
    ]) {
      configure({
        tosBucket: 'lectures',
        tosEndpoint: endpoint,
        tosAccessKey: 'AKLTtest',
        tosSecretKey: 'c2VjcmV0',
      })
      const result = await uploadAudio(audio())
      urls.push(`${result!.signedPutUrl} ${result!.signedGetUrl}`)
    }
    vi.useRealTimers()
    expect(new Set(urls).size).toBe(1)
    expect(urls[0]).toMatch(new RegExp(`^https://lectures\\.tos\\.orvanta\\.test:${store.port}/`))
  })

  it.each([
    ['abc', '3600'],
    ['0', '3600'],
    ['600', '600'],
  ])(
    'signs both URLs with X-Tos-Expires for a lifetime setting of %j',
    async (setting, expires) => {
      configure({ ...useModelSettingsStore.getState().settings, tosPresignExpires: setting })
      const result = await uploadAudio(audio())
      for (const url of [result!.signedPutUrl, result!.signedGetUrl]) {
        expect(new URL(url).searchParams.get('X-Tos-Expires')).toBe(expires)
      }
    },
  )

  it('refuses a presigned URL read after its lifetime', async () => {
    configure({ ...useModelSettingsStore.getState().settings, tosPresignExpires: '600' })
    const result = await uploadAudio(audio())
    clock += 601_000
    const read = await fetch(result!.signedGetUrl)
    expect(read.status).toBe(403)
    expect(await read.text()).toContain('Request has expired')
  })

  it('is refused by the store when the signature is altered', async () => {
    const result = await uploadAudio(audio())
    const tampered = result!.signedGetUrl.replace(
      /X-Tos-Signature=(.)/,
      (_, c: string) => `X-Tos-Signature=${c === '0' ? '1' : '0'}`,
    )
    const read = await fetch(tampered)
    expect(read.status).toBe(403)
    expect(await read.text()).toContain('SignatureDoesNotMatch')
  })

  it.each([
    ['https://cdn.orvanta.test', 'https://cdn.orvanta.test/'],
    ['https://cdn.orvanta.test/', 'https://cdn.orvanta.test/'],
  ])('builds audioUrl under the public base %j', async (base, start) => {
    configure({
      ...useModelSettingsStore.getState().settings,
      tosPublicBaseUrl: base,
      tosObjectPrefix: 'my lectures/week #1 (intro)!',
    })
    const result = await uploadAudio(audio())
    expect(result!.audioUrl.startsWith(`${start}my%20lectures/week%20%231%20(intro)!/`)).toBe(true)
    expect(result!.audioUrl).not.toContain('//my')
    for (const url of [result!.signedPutUrl, result!.signedGetUrl]) {
      expect(new URL(url).pathname.startsWith('/my%20lectures/week%20%231%20(intro)!/')).toBe(true)
    }
    const key = result!.audioUrl.slice(start.length).split('/').map(decodeURIComponent).join('/')
    expect(store.objects.has(`lectures/${key}`)).toBe(true)
  })

  it('names the object after asrAudioFormat and keeps the blob type as Content-Type', async () => {
    configure({ ...useModelSettingsStore.getState().settings, asrAudioFormat: 'WAV' })
    const result = await uploadAudio(audio())
    expect(new URL(result!.signedPutUrl).pathname).toMatch(/\.wav$/)
    expect([...store.objects.values()][0]!.contentType).toBe('audio/mpeg')
  })

  it('sends audio/mpeg for a blob without a type', async () => {
    await uploadAudio(new Blob([new Uint8Array([1, 2, 3])]))
    expect([...store.objects.values()][0]!.contentType).toBe('audio/mpeg')
  })

  it.each(['tosBucket', 'tosAccessKey', 'tosSecretKey'] as const)(
    'returns null without a request when %s is empty',
    async (setting) => {
      configure({ ...useModelSettingsStore.getState().settings, [setting]: '  ' })
      await expect(uploadAudio(audio())).resolves.toBeNull()
      expect(store.requests).toHaveLength(0)
    },
  )

  it('fails with the status and the error document when the store refuses the PUT', async () => {
    const document = '<Error><Code>AccessDenied</Code></Error>'
    store.failNextPut(403, document)
    await expect(uploadAudio(audio())).rejects.toThrow(`TOS PUT failed: 403 ${document}`)
  })

  it('names the page origin when the PUT cannot be made at all', async () => {
    configure({
      ...useModelSettingsStore.getState().settings,
      tosEndpoint: 'tos.orvanta.test:1',
    })
    await expect(uploadAudio(audio())).rejects.toThrow(
      'TOS PUT 请求被浏览器拦截，请检查桶 CORS 是否允许 Origin=orvanta://localhost、Method=PUT 且放行 Content-Type。',
    )
  })
})
