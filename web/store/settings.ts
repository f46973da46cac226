import { create } from 'zustand'
import { persist } from 'zustand/middleware'
import { storageKeys } from './keys'
import { createPersistedStorage } from './storage'
import { writeOnlyChanges } from './writeOnlyChanges'

/** All user configuration of the outside services; every value is text, numbers too. */
export interface ModelSettings {
  asrAppKey: string
  asrAccessKey: string
  asrResourceId: string
  asrSubmitUrl: string
  asrQueryUrl: string
  asrAudioFormat: string
  asrLanguage: string
  asrUid: string
  asrQueryIntervalMs: string
  asrQueryMaxRetry: string
  tosAccessKey: string
  tosSecretKey: string
  tosBucket: string
  tosRegion: string
  tosEndpoint: string
  tosPublicBaseUrl: string
  tosObjectPrefix: string
  tosPresignExpires: string
  llmApiUrl: string
  llmApiKey: string
  llmModel: string
  llmTemperature: string
  llmChatSystemPrompt: string
  llmChatUserPrompt: string
}

/** The settings key names. */
export type ModelSettingKey = keyof ModelSettings

/** System prompt template of the course chat. */
export const defaultChatSystemPrompt = [
  '你是 Orvanta 的学习助教。',
  '回答优先基于当前主题上下文（转写与大纲信息）。',
  '如果用户询问的问题在当前视频主题内没有明确提及，允许结合你的知识进行回答。',
  '输出必须使用 Markdown 格式，不要输出大段纯文本。',
  '回答结构请遵循“先说结论后解释”的原则。',
  '{{thinking_instruction}}',
  '代码示例必须使用 fenced code block（```lang ... ```）。',
  '输出使用简洁中文，可用短列表增强可读性。',
].join('\n')

/** User prompt template of the course chat. */
export const defaultChatUserPrompt = [
  '【课程全局摘要】',
  '{{global_summary}}',
  '',
  '【相关课程片段】',
  '{{retrieved_chunks}}',
  '',
  '【最近问答】',
  '{{history}}',
  '',
  '【相关笔记】',
  '{{notes}}',
  '',
  '【深度思考】{{thinking_status}}',
  '',
  '【当前问题】{{question}}',
].join('\n')

/** Build-time name of each setting, one to one. */
export const settingFieldByEnvKey = {
  VITE_ORVANTA_ASR_APP_KEY: 'asrAppKey',
  VITE_ORVANTA_ASR_ACCESS_KEY: 'asrAccessKey',
  VITE_ORVANTA_ASR_RESOURCE_ID: 'asrResourceId',
  VITE_ORVANTA_ASR_SUBMIT_URL: 'asrSubmitUrl',
  VITE_ORVANTA_ASR_QUERY_URL: 'asrQueryUrl',
  VITE_ORVANTA_ASR_AUDIO_FORMAT: 'asrAudioFormat',
  VITE_ORVANTA_ASR_LANGUAGE: 'asrLanguage',
  VITE_ORVANTA_ASR_UID: 'asrUid',
  VITE_ORVANTA_ASR_QUERY_INTERVAL_MS: 'asrQueryIntervalMs',
  VITE_ORVANTA_ASR_QUERY_MAX_RETRY: 'asrQueryMaxRetry',
  VITE_ORVANTA_TOS_ACCESS_KEY: 'tosAccessKey',
  VITE_ORVANTA_TOS_SECRET_KEY: 'tosSecretKey',
  VITE_ORVANTA_TOS_BUCKET: 'tosBucket',
  VITE_ORVANTA_TOS_REGION: 'tosRegion',
  VITE_ORVANTA_TOS_ENDPOINT: 'tosEndpoint',
  VITE_ORVANTA_TOS_PUBLIC_BASE_URL: 'tosPublicBaseUrl',
  VITE_ORVANTA_TOS_OBJECT_PREFIX: 'tosObjectPrefix',
  VITE_ORVANTA_TOS_PRESIGN_EXPIRES: 'tosPresignExpires',
  VITE_ORVANTA_LLM_API_URL: 'llmApiUrl',
  VITE_ORVANTA_LLM_API_KEY: 'llmApiKey',
  VITE_ORVANTA_LLM_MODEL: 'llmModel',
  VITE_ORVANTA_LLM_TEMPERATURE: 'llmTemperature',
  VITE_ORVANTA_LLM_CHAT_SYSTEM_PROMPT: 'llmChatSystemPrompt',
  VITE_ORVANTA_LLM_CHAT_USER_PROMPT: 'llmChatUserPrompt',
} as const satisfies Record<string, ModelSettingKey>

/** A build-time name of a setting. */
export type SettingEnvKey = keyof typeof settingFieldByEnvKey

/** Build-time names of the five credentials; they never take a build-time value. */
export const credentialEnvKeys: ReadonlySet<SettingEnvKey> = new Set<SettingEnvKey>([
  'VITE_ORVANTA_ASR_APP_KEY',
  'VITE_ORVANTA_ASR_ACCESS_KEY',
  'VITE_ORVANTA_TOS_ACCESS_KEY',
  'VITE_ORVANTA_TOS_SECRET_KEY',
  'VITE_ORVANTA_LLM_API_KEY',
])

const envKeyBySettingField = Object.fromEntries(
  Object.entries(settingFieldByEnvKey).map(([envKey, field]) => [field, envKey]),
) as Record<ModelSettingKey, SettingEnvKey>

const credentialFields: ReadonlySet<string> = new Set(
  [...credentialEnvKeys].map((envKey) => settingFieldByEnvKey[envKey]),
)

function built(value: unknown, fallback?: string): string | undefined {
  return typeof value === 'string' && value.trim() !== '' ? value : fallback
}

// Each name is spelled out so that the build inlines exactly these values and nothing else; the
// credentials are deliberately absent so that no key is ever baked into the page.
const buildEnvTable: Readonly<Partial<Record<SettingEnvKey, string>>> = Object.freeze({
  VITE_ORVANTA_ASR_RESOURCE_ID: built(
    import.meta.env.VITE_ORVANTA_ASR_RESOURCE_ID,
    'volc.seedasr.auc',
  ),
  VITE_ORVANTA_ASR_SUBMIT_URL: built(
    import.meta.env.VITE_ORVANTA_ASR_SUBMIT_URL,
    '/api/volc-asr/submit',
  ),
  VITE_ORVANTA_ASR_QUERY_URL: built(
    import.meta.env.VITE_ORVANTA_ASR_QUERY_URL,
    '/api/volc-asr/query',
  ),
  VITE_ORVANTA_ASR_AUDIO_FORMAT: built(import.meta.env.VITE_ORVANTA_ASR_AUDIO_FORMAT, 'mp3'),
  VITE_ORVANTA_ASR_LANGUAGE: built(import.meta.env.VITE_ORVANTA_ASR_LANGUAGE, 'zh-CN'),
  VITE_ORVANTA_ASR_UID: built(import.meta.env.VITE_ORVANTA_ASR_UID, 'orvanta-user'),
  VITE_ORVANTA_ASR_QUERY_INTERVAL_MS: built(
    import.meta.env.VITE_ORVANTA_ASR_QUERY_INTERVAL_MS,
    '2000',
  ),
  VITE_ORVANTA_ASR_QUERY_MAX_RETRY: built(import.meta.env.VITE_ORVANTA_ASR_QUERY_MAX_RETRY, '180'),
  VITE_ORVANTA_TOS_BUCKET: built(import.meta.env.VITE_ORVANTA_TOS_BUCKET),
  VITE_ORVANTA_TOS_REGION: built(import.meta.env.VITE_ORVANTA_TOS_REGION, 'cn-beijing'),
  VITE_ORVANTA_TOS_ENDPOINT: built(
    import.meta.env.VITE_ORVANTA_TOS_ENDPOINT,
    'https://tos-cn-beijing.volces.com',
  ),
  VITE_ORVANTA_TOS_PUBLIC_BASE_URL: built(import.meta.env.VITE_ORVANTA_TOS_PUBLIC_BASE_URL, ''),
  VITE_ORVANTA_TOS_OBJECT_PREFIX: built(
    import.meta.env.VITE_ORVANTA_TOS_OBJECT_PREFIX,
    'orvanta/asr-audio',
  ),
  VITE_ORVANTA_TOS_PRESIGN_EXPIRES: built(import.meta.env.VITE_ORVANTA_TOS_PRESIGN_EXPIRES, '3600'),
  VITE_ORVANTA_LLM_API_URL: built(import.meta.env.VITE_ORVANTA_LLM_API_URL),
  VITE_ORVANTA_LLM_MODEL: built(import.meta.env.VITE_ORVANTA_LLM_MODEL),
  VITE_ORVANTA_LLM_TEMPERATURE: built(import.meta.env.VITE_ORVANTA_LLM_TEMPERATURE),
  VITE_ORVANTA_LLM_CHAT_SYSTEM_PROMPT: built(import.meta.env.VITE_ORVANTA_LLM_CHAT_SYSTEM_PROMPT),
  VITE_ORVANTA_LLM_CHAT_USER_PROMPT: built(import.meta.env.VITE_ORVANTA_LLM_CHAT_USER_PROMPT),
})

// Used where the build-time table has no value (or an empty one).
const codeFallbacks: Readonly<Omit<ModelSettings, CredentialField>> = {
  asrResourceId: 'volc.seedasr.auc',
  asrSubmitUrl: '/api/volc-asr/submit',
  asrQueryUrl: '/api/volc-asr/query',
  asrAudioFormat: 'mp3',
  asrLanguage: 'zh-CN',
  asrUid: 'orvanta-user',
  asrQueryIntervalMs: '1500',
  asrQueryMaxRetry: '30',
  tosBucket: '',
  tosRegion: 'cn-beijing',
  tosEndpoint: 'https://tos-cn-beijing.volces.com',
  tosPublicBaseUrl: '',
  tosObjectPrefix: 'orvanta/asr-audio',
  tosPresignExpires: '3600',
  llmApiUrl: '/api/llm/chat/completions',
  llmModel: 'deepseek-chat',
  llmTemperature: '0.2',
  llmChatSystemPrompt: defaultChatSystemPrompt,
  llmChatUserPrompt: defaultChatUserPrompt,
}

type CredentialField = 'asrAppKey' | 'asrAccessKey' | 'tosAccessKey' | 'tosSecretKey' | 'llmApiKey'

/**
 * The build-time table's value for a build-time name, trimmed; the fallback when the table has no
 * value for it or the trimmed value is empty.
 */
export function readBuildEnv(envKey: string, fallback = ''): string {
  const value = buildEnvTable[envKey as SettingEnvKey]
  const trimmed = typeof value === 'string' ? value.trim() : ''
  return trimmed === '' ? fallback : trimmed
}

/** A fresh record: the credentials empty, every other field from the build-time table or its code fallback. */
export function createDefaultSettings(): ModelSettings {
  const field = (key: Exclude<ModelSettingKey, CredentialField>) =>
    readBuildEnv(envKeyBySettingField[key], codeFallbacks[key])
  return {
    asrAppKey: '',
    asrAccessKey: '',
    asrResourceId: field('asrResourceId'),
    asrSubmitUrl: field('asrSubmitUrl'),
    asrQueryUrl: field('asrQueryUrl'),
    asrAudioFormat: field('asrAudioFormat'),
    asrLanguage: field('asrLanguage'),
    asrUid: field('asrUid'),
    asrQueryIntervalMs: field('asrQueryIntervalMs'),
    asrQueryMaxRetry: field('asrQueryMaxRetry'),
    tosAccessKey: '',
    tosSecretKey: '',
    tosBucket: field('tosBucket'),
    tosRegion: field('tosRegion'),
    tosEndpoint: field('tosEndpoint'),
    tosPublicBaseUrl: field('tosPublicBaseUrl'),
    tosObjectPrefix: field('tosObjectPrefix'),
    tosPresignExpires: field('tosPresignExpires'),
    llmApiUrl: field('llmApiUrl'),
    llmApiKey: '',
    llmModel: field('llmModel'),
    llmTemperature: field('llmTemperature'),
    llmChatSystemPrompt: field('llmChatSystemPrompt'),
    llmChatUserPrompt: field('llmChatUserPrompt'),
  }
}

/** The record that "恢复默认" loads; reads no build-time values. */
export function createResetSettings(): ModelSettings {
  return {
    asrAppKey: '',
    asrAccessKey: '',
    asrResourceId: '',
    asrSubmitUrl: '',
    asrQueryUrl: '',
    asrAudioFormat: 'mp3',
    asrLanguage: '',
    asrUid: '',
    asrQueryIntervalMs: '',
    asrQueryMaxRetry: '',
    tosAccessKey: '',
    tosSecretKey: '',
    tosBucket: '',
    tosRegion: '',
    tosEndpoint: 'https://tos-cn-beijing.volces.com',
    tosPublicBaseUrl: '',
    tosObjectPrefix: '',
    tosPresignExpires: '',
    llmApiUrl: '/api/llm/responses',
    llmApiKey: '',
    llmModel: '',
    llmTemperature: '1',
    llmChatSystemPrompt: defaultChatSystemPrompt,
    llmChatUserPrompt: defaultChatUserPrompt,
  }
}

/** State and actions of the settings store. */
export interface ModelSettingsState {
  settings: ModelSettings
  /** Merges the given keys into a copy of the record. */
  updateSettings: (partial: Partial<ModelSettings>) => void
  /** Replaces the record whole (the settings dialog's save). */
  replaceSettings: (settings: ModelSettings) => void
  /** Loads `createResetSettings`. */
  resetSettings: () => void
}

/**
 * The persisted settings store (`orvanta-model-settings`, version 0). Values are stored exactly
 * as typed; read them through `getSetting`. A change that leaves the record the same writes
 * nothing. Each action throws when the storage refuses the record, and the record in memory then
 * stays the one stored: what the page uses is what a restart finds.
 */
export const useModelSettingsStore = create<ModelSettingsState>()(
  persist(
    (set, get) => {
      const store = (settings: ModelSettings) => {
        const stored = get().settings
        try {
          set({ settings })
        } catch (error) {
          try {
            // The stored record again, which the storage has (it writes nothing for it).
            set({ settings: stored })
          } catch {
            // Nothing was ever stored and this write was refused too: memory holds the defaults.
          }
          throw error
        }
      }
      return {
        settings: createDefaultSettings(),
        updateSettings: (partial) => store({ ...get().settings, ...partial }),
        replaceSettings: (settings) => store(settings),
        resetSettings: () => store(createResetSettings()),
      }
    },
    writeOnlyChanges({
      name: storageKeys.modelSettings,
      version: 0,
      storage: createPersistedStorage<Pick<ModelSettingsState, 'settings'>>(),
      partialize: (state) => ({ settings: state.settings }),
    }),
  ),
)

/**
 * One setting at the moment of the call, trimmed. A blank setting falls back to its build-time
 * value and then to `fallback`; a blank credential falls back to `fallback` only.
 */
export function getSetting(key: ModelSettingKey, fallback = ''): string {
  const record = useModelSettingsStore.getState().settings as Partial<ModelSettings> | null
  const value: unknown = record?.[key]
  if (typeof value === 'string') {
    const trimmed = value.trim()
    if (trimmed !== '') return trimmed
  }
  if (credentialFields.has(key)) return fallback
  return readBuildEnv(envKeyBySettingField[key] ?? '', fallback)
}
