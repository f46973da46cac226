import { afterEach, describe, expect, it, vi } from 'vitest'
import { installMemoryStorage } from '../testing/testStorage'
import type { ModelSettingKey } from './settings'

async function loadSettings(env: Record<string, string> = {}) {
  installMemoryStorage()
  for (const [name, value] of Object.entries(env)) vi.stubEnv(name, value)
  vi.resetModules()
  return import('./settings')
}

afterEach(() => {
  vi.unstubAllGlobals()
  vi.unstubAllEnvs()
})

const system = 'system prompt'
const user = 'user prompt'
const endpoint = 'https://tos-cn-beijing.volces.com'

// Each setting's values as the page has always had them: the default of a fresh record, the code
// fallback, the build-time table's own value (null: none), the reset value and the value a save
// of the dialog forces (null: none). The prompts stand for the two default prompt texts.
const today: [ModelSettingKey, string, string, string | null, string, string | null][] = [
  ['asrAppKey', '', '', null, '', null],
  ['asrAccessKey', '', '', null, '', null],
  ['asrResourceId', 'volc.seedasr.auc', 'volc.seedasr.auc', 'volc.seedasr.auc', '', null],
  [
    'asrSubmitUrl',
    '/api/volc-asr/submit',
    '/api/volc-asr/submit',
    '/api/volc-asr/submit',
    '',
    '/api/volc-asr/submit',
  ],
  [
    'asrQueryUrl',
    '/api/volc-asr/query',
    '/api/volc-asr/query',
    '/api/volc-asr/query',
    '',
    '/api/volc-asr/query',
  ],
  ['asrAudioFormat', 'mp3', 'mp3', 'mp3', 'mp3', null],
  ['asrLanguage', 'zh-CN', 'zh-CN', 'zh-CN', '', 'zh-CN'],
  ['asrUid', 'orvanta-user', 'orvanta-user', 'orvanta-user', '', null],
  ['asrQueryIntervalMs', '2000', '1500', '2000', '', '2000'],
  ['asrQueryMaxRetry', '180', '30', '180', '', '180'],
  ['tosAccessKey', '', '', null, '', null],
  ['tosSecretKey', '', '', null, '', null],
  ['tosBucket', '', '', null, '', null],
  ['tosRegion', 'cn-beijing', 'cn-beijing', 'cn-beijing', '', null],
  ['tosEndpoint', endpoint, endpoint, endpoint, endpoint, null],
  ['tosPublicBaseUrl', '', '', '', '', ''],
  [
    'tosObjectPrefix',
    'orvanta/asr-audio',
    'orvanta/asr-audio',
    'orvanta/asr-audio',
    '',
    'orvanta/asr-audio',
  ],
  ['tosPresignExpires', '3600', '3600', '3600', '', '3600'],
  [
    'llmApiUrl',
    '/api/llm/chat/completions',
    '/api/llm/chat/completions',
    null,
    '/api/llm/responses',
    null,
  ],
  ['llmApiKey', '', '', null, '', null],
  ['llmModel', 'deepseek-chat', 'deepseek-chat', null, '', null],
  ['llmTemperature', '0.2', '0.2', null, '1', null],
  ['llmChatSystemPrompt', system, system, null, system, null],
  ['llmChatUserPrompt', user, user, null, user, null],
]

describe('the settings field table', () => {
  it.each(today)(
    '%s: default %j, fallback %j, table value %j, reset %j, forced %j',
    async (key, initial, fallback, built, reset, forced) => {
      const settings = await loadSettings()
      const prompt = (text: string) =>
        text === system
          ? settings.defaultChatSystemPrompt
          : text === user
            ? settings.defaultChatUserPrompt
            : text
      const field = settings.settingFields[key]
      expect(settings.createDefaultSettings()[key]).toBe(prompt(initial))
      expect(field.fallback).toBe(prompt(fallback))
      expect(field.built).toBe(built ?? undefined)
      expect(settings.createResetSettings()[key]).toBe(prompt(reset))
      expect(settings.forcedSettingsOnSave[key]).toBe(forced ?? undefined)
      expect(settings.settingFieldByEnvKey[field.envKey]).toBe(key)

      // The build's value goes into a fresh record, but never for a credential.
      const fromBuild = await loadSettings({ [field.envKey]: 'from-the-build' })
      expect(fromBuild.createDefaultSettings()[key]).toBe(field.credential ? '' : 'from-the-build')
      // A blank setting reads the table's value, then the caller's fallback.
      fromBuild.useModelSettingsStore.setState({
        settings: { ...fromBuild.createDefaultSettings(), [key]: '  ' },
      })
      expect(fromBuild.getSetting(key, 'caller')).toBe(
        field.credential ? 'caller' : 'from-the-build',
      )
      settings.useModelSettingsStore.setState({
        settings: { ...settings.createDefaultSettings(), [key]: '' },
      })
      expect(settings.getSetting(key, 'caller')).toBe(
        field.credential ? 'caller' : built || 'caller',
      )
    },
  )

  it('holds the 24 settings, the five credentials among them, and forces eight on save', async () => {
    const { settingFields, credentialEnvKeys, forcedSettingsOnSave } = await loadSettings()
    expect(Object.keys(settingFields)).toHaveLength(24)
    expect(today.map(([key]) => key)).toEqual(Object.keys(settingFields))
    expect(credentialEnvKeys.size).toBe(5)
    expect(Object.keys(forcedSettingsOnSave)).toHaveLength(8)
  })
})
