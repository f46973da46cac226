import { afterEach, describe, expect, it, vi } from 'vitest'
import { installMemoryStorage, quotaError } from '../testing/testStorage'
import type { ModelSettings } from './settings'

const KEY = 'orvanta-model-settings'

async function loadSettings(stored?: unknown, env: Record<string, string> = {}) {
  const fixture = installMemoryStorage(
    stored === undefined
      ? {}
      : { [KEY]: typeof stored === 'string' ? stored : JSON.stringify(stored) },
  )
  for (const [name, value] of Object.entries(env)) vi.stubEnv(name, value)
  vi.resetModules()
  return { ...(await import('./settings')), fixture }
}

afterEach(() => {
  vi.unstubAllGlobals()
  vi.unstubAllEnvs()
  vi.restoreAllMocks()
})

const fieldOrder = [
  'asrAppKey',
  'asrAccessKey',
  'asrResourceId',
  'asrSubmitUrl',
  'asrQueryUrl',
  'asrAudioFormat',
  'asrLanguage',
  'asrUid',
  'asrQueryIntervalMs',
  'asrQueryMaxRetry',
  'tosAccessKey',
  'tosSecretKey',
  'tosBucket',
  'tosRegion',
  'tosEndpoint',
  'tosPublicBaseUrl',
  'tosObjectPrefix',
  'tosPresignExpires',
  'llmApiUrl',
  'llmApiKey',
  'llmModel',
  'llmTemperature',
  'llmChatSystemPrompt',
  'llmChatUserPrompt',
]

describe('getSetting', () => {
  it.each<[string, Partial<ModelSettings> | null, keyof ModelSettings, string | undefined, string]>(
    [
      ['a default model name with nothing stored', null, 'llmModel', undefined, 'deepseek-chat'],
      ['an empty credential with nothing stored', null, 'asrAppKey', undefined, ''],
      [
        'a model name saved with blanks, trimmed',
        { llmModel: '  glm-4 \n' },
        'llmModel',
        undefined,
        'glm-4',
      ],
      [
        'a blank URL with the caller fallback',
        { llmApiUrl: '  ' },
        'llmApiUrl',
        '/api/llm/chat/completions',
        '/api/llm/chat/completions',
      ],
      ['a blank URL without a fallback', { llmApiUrl: '' }, 'llmApiUrl', undefined, ''],
      [
        'a blank resource id through the build-time value',
        { asrResourceId: ' ' },
        'asrResourceId',
        'other',
        'volc.seedasr.auc',
      ],
      [
        'a blank interval through the build-time value',
        { asrQueryIntervalMs: '' },
        'asrQueryIntervalMs',
        undefined,
        '2000',
      ],
      [
        'a blank endpoint through the build-time value',
        { tosEndpoint: '' },
        'tosEndpoint',
        undefined,
        'https://tos-cn-beijing.volces.com',
      ],
      [
        'a credential saved with blanks, trimmed',
        { llmApiKey: ' sk-123 ' },
        'llmApiKey',
        undefined,
        'sk-123',
      ],
      [
        'a credential of blanks only as the fallback',
        { tosSecretKey: '   ' },
        'tosSecretKey',
        'fb',
        'fb',
      ],
      ['a non-text value as blank', { llmModel: 7 as unknown as string }, 'llmModel', 'm', 'm'],
    ],
  )('reads %s', async (_case, saved, key, fallback, expected) => {
    const { getSetting, useModelSettingsStore, createDefaultSettings } = await loadSettings()
    if (saved)
      useModelSettingsStore.getState().replaceSettings({ ...createDefaultSettings(), ...saved })
    expect(getSetting(key, fallback)).toBe(expected)
  })

  it('gives the caller fallback for a key missing from the stored record', async () => {
    const { createDefaultSettings, defaultChatUserPrompt } = await loadSettings()
    const partial: Partial<ModelSettings> = createDefaultSettings()
    delete partial.llmChatUserPrompt
    const { getSetting } = await loadSettings({ state: { settings: partial }, version: 0 })
    expect(getSetting('llmChatUserPrompt', defaultChatUserPrompt)).toBe(defaultChatUserPrompt)
    expect(getSetting('llmChatUserPrompt')).toBe('')
    expect(getSetting('llmModel')).toBe('deepseek-chat')
  })

  it('reads a saved change at the next call', async () => {
    const { getSetting, useModelSettingsStore } = await loadSettings()
    useModelSettingsStore.getState().updateSettings({ llmTemperature: '0.7' })
    expect(getSetting('llmTemperature', '0.2')).toBe('0.7')
  })

  it('takes build-time values for settings but never for credentials', async () => {
    const { getSetting, createDefaultSettings, readBuildEnv } = await loadSettings(undefined, {
      VITE_ORVANTA_LLM_MODEL: ' qwen-max ',
      VITE_ORVANTA_TOS_BUCKET: 'lectures',
      VITE_ORVANTA_ASR_RESOURCE_ID: '',
      VITE_ORVANTA_LLM_API_KEY: 'sk-baked-in',
      VITE_ORVANTA_TOS_SECRET_KEY: 'secret',
    })
    const defaults = createDefaultSettings()
    expect(defaults).toMatchObject({
      llmModel: 'qwen-max',
      tosBucket: 'lectures',
      asrResourceId: 'volc.seedasr.auc',
      llmApiKey: '',
      tosSecretKey: '',
    })
    expect(readBuildEnv('VITE_ORVANTA_LLM_API_KEY', 'fb')).toBe('fb')
    expect(getSetting('llmApiKey')).toBe('')
  })
})

describe('readBuildEnv', () => {
  it.each([
    ['a table value', 'VITE_ORVANTA_TOS_REGION', 'x', 'cn-beijing'],
    ['an empty table value', 'VITE_ORVANTA_TOS_PUBLIC_BASE_URL', 'x', 'x'],
    ['a name without a value', 'VITE_ORVANTA_LLM_MODEL', 'x', 'x'],
    ['an unknown name', 'VITE_SOMETHING_ELSE', '', ''],
  ])('reads %s', async (_case, name, fallback, expected) => {
    const { readBuildEnv } = await loadSettings()
    expect(readBuildEnv(name, fallback)).toBe(expected)
  })
})

describe('model settings records', () => {
  it('makes defaults and reset values with the 24 fields in order', async () => {
    const { createDefaultSettings, createResetSettings, settingFieldByEnvKey, credentialEnvKeys } =
      await loadSettings()
    const defaults = createDefaultSettings()
    expect(Object.keys(defaults)).toEqual(fieldOrder)
    expect(Object.keys(createResetSettings())).toEqual(fieldOrder)
    expect(new Set(Object.values(settingFieldByEnvKey))).toEqual(new Set(fieldOrder))
    expect([...credentialEnvKeys].map((name) => settingFieldByEnvKey[name]).sort()).toEqual([
      'asrAccessKey',
      'asrAppKey',
      'llmApiKey',
      'tosAccessKey',
      'tosSecretKey',
    ])
    expect(defaults).toMatchObject({
      asrSubmitUrl: '/api/volc-asr/submit',
      asrQueryUrl: '/api/volc-asr/query',
      asrQueryIntervalMs: '2000',
      asrQueryMaxRetry: '180',
      tosObjectPrefix: 'orvanta/asr-audio',
      tosPresignExpires: '3600',
      llmApiUrl: '/api/llm/chat/completions',
      llmTemperature: '0.2',
    })
  })

  it('resets to the reset record while blank settings still read build-time values', async () => {
    const { useModelSettingsStore, getSetting, fixture, defaultChatSystemPrompt } =
      await loadSettings()
    useModelSettingsStore.getState().resetSettings()
    expect(useModelSettingsStore.getState().settings).toMatchObject({
      llmApiUrl: '/api/llm/responses',
      llmTemperature: '1',
      asrAudioFormat: 'mp3',
      tosEndpoint: 'https://tos-cn-beijing.volces.com',
      asrResourceId: '',
      llmChatSystemPrompt: defaultChatSystemPrompt,
    })
    expect(getSetting('asrResourceId')).toBe('volc.seedasr.auc')
    expect(fixture.read(KEY)).toMatchObject({
      state: { settings: { llmApiUrl: '/api/llm/responses' } },
      version: 0,
    })
  })

  it('lays out both chat prompts line by line without a final line feed', async () => {
    const { defaultChatSystemPrompt, defaultChatUserPrompt } = await loadSettings()
    const system = defaultChatSystemPrompt.split('\n')
    const user = defaultChatUserPrompt.split('\n')
    expect(system).toHaveLength(8)
    expect(system[5]).toBe('{{thinking_instruction}}')
    expect(system[6]).toBe('代码示例必须使用 fenced code block（```lang ... ```）。')
    expect(user).toHaveLength(15)
    expect([2, 5, 8, 11, 13].map((i) => user[i])).toEqual(['', '', '', '', ''])
    expect(user[14]).toBe('【当前问题】{{question}}')
  })
})

describe('useModelSettingsStore persistence', () => {
  it('writes nothing until a change, then the whole record with version 0', async () => {
    const { useModelSettingsStore, createDefaultSettings, fixture } = await loadSettings()
    expect(fixture.storage.setItem).not.toHaveBeenCalled()
    const record = { ...createDefaultSettings(), asrAppKey: ' key ' }
    useModelSettingsStore.getState().replaceSettings(record)
    expect(fixture.data.get(KEY)).toBe(JSON.stringify({ state: { settings: record }, version: 0 }))
  })

  it('writes nothing for a change that leaves the stored record as it is', async () => {
    const { createDefaultSettings } = await import('./settings')
    const record = { ...createDefaultSettings(), llmModel: 'deepseek-chat' }
    const { useModelSettingsStore, fixture } = await loadSettings({
      state: { settings: record },
      version: 0,
    })
    useModelSettingsStore.getState().updateSettings({ llmModel: 'deepseek-chat' })
    useModelSettingsStore.getState().replaceSettings({ ...record })
    expect(fixture.storage.setItem).not.toHaveBeenCalled()
    useModelSettingsStore.getState().updateSettings({ llmModel: 'other' })
    expect(fixture.storage.setItem).toHaveBeenCalledTimes(1)
  })

  it.each([
    ['a stored record', true],
    ['nothing stored yet', false],
  ])(
    'keeps the stored record in memory when the storage refuses a change, with %s',
    async (_case, hasRecord) => {
      const { createDefaultSettings } = await import('./settings')
      const record = { ...createDefaultSettings(), llmModel: 'stored-model' }
      const { useModelSettingsStore, fixture } = await loadSettings(
        hasRecord ? { state: { settings: record }, version: 0 } : undefined,
      )
      const before = useModelSettingsStore.getState().settings
      const storedText = fixture.data.get(KEY)
      fixture.failWrites(quotaError())
      const actions = useModelSettingsStore.getState()
      for (const change of [
        () => actions.replaceSettings({ ...before, llmApiKey: 'sk-new' }),
        () => actions.updateSettings({ llmApiKey: 'sk-new' }),
        () => actions.resetSettings(),
      ]) {
        expect(change).toThrow('The quota has been exceeded.')
        expect(useModelSettingsStore.getState().settings).toEqual(before)
        expect(fixture.data.get(KEY)).toBe(storedText)
      }

      fixture.failWrites(null)
      actions.updateSettings({ llmApiKey: 'sk-new' })
      expect(fixture.read(KEY)).toEqual({
        state: { settings: { ...before, llmApiKey: 'sk-new' } },
        version: 0,
      })
    },
  )

  it('replaces the defaults whole with the stored record', async () => {
    const { useModelSettingsStore } = await loadSettings({
      state: { settings: { llmModel: 'm' } },
      version: 0,
    })
    expect(useModelSettingsStore.getState().settings).toEqual({ llmModel: 'm' })
  })

  it.each([
    ['another version', { state: { settings: { llmModel: 'm' } }, version: 2 }, 1],
    ['unparsable text', '{"state":', 0],
  ])('starts from the defaults for %s', async (_case, stored, errors) => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const { useModelSettingsStore, createDefaultSettings, fixture } = await loadSettings(stored)
    expect(useModelSettingsStore.getState().settings).toEqual(createDefaultSettings())
    expect(fixture.storage.setItem).not.toHaveBeenCalled()
    expect(error).toHaveBeenCalledTimes(errors)
    if (errors) {
      expect(error).toHaveBeenCalledWith(
        "State loaded from storage couldn't be migrated since no migrate function was provided",
      )
    }
  })
})
