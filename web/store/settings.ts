import { create } from 'zustand'
import { persist } from 'zustand/middleware'
import { storageKeys } from './keys'
import { createPersistedStorage } from './storage'
import { StorageWriteHeldError } from './storageHealth'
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

/**
 * What one setting takes where: `fallback` fills a fresh record where the build names no value
 * (empty for the credentials, which never take one); `built` is the build-time table's value when
 * the build sets none (absent: the table has none); `reset` is what "恢复默认" loads; `forced`,
 * when present, is written over the settings dialog's copy on every save (it has no field for it).
 */
export interface SettingField {
  envKey: SettingEnvKey
  credential: boolean
  fallback: string
  built?: string
  reset: string
  forced?: string
}

const credential = (envKey: SettingEnvKey): SettingField => ({
  envKey,
  credential: true,
  fallback: '',
  reset: '',
})

const field = (envKey: SettingEnvKey, values: Omit<SettingField, 'envKey' | 'credential'>) => ({
  envKey,
  credential: false,
  ...values,
})

/** The 24 settings in their stored order, each with all of its values. */
export const settingFields: Readonly<Record<ModelSettingKey, Readonly<SettingField>>> = {
  asrAppKey: credential('VITE_ORVANTA_ASR_APP_KEY'),
  asrAccessKey: credential('VITE_ORVANTA_ASR_ACCESS_KEY'),
  asrResourceId: field('VITE_ORVANTA_ASR_RESOURCE_ID', {
    fallback: 'volc.seedasr.auc',
    built: 'volc.seedasr.auc',
    reset: '',
  }),
  asrSubmitUrl: field('VITE_ORVANTA_ASR_SUBMIT_URL', {
    fallback: '/api/volc-asr/submit',
    built: '/api/volc-asr/submit',
    reset: '',
    forced: '/api/volc-asr/submit',
  }),
  asrQueryUrl: field('VITE_ORVANTA_ASR_QUERY_URL', {
    fallback: '/api/volc-asr/query',
    built: '/api/volc-asr/query',
    reset: '',
    forced: '/api/volc-asr/query',
  }),
  asrAudioFormat: field('VITE_ORVANTA_ASR_AUDIO_FORMAT', {
    fallback: 'mp3',
    built: 'mp3',
    reset: 'mp3',
  }),
  asrLanguage: field('VITE_ORVANTA_ASR_LANGUAGE', {
    fallback: 'zh-CN',
    built: 'zh-CN',
    reset: '',
    forced: 'zh-CN',
  }),
  asrUid: field('VITE_ORVANTA_ASR_UID', {
    fallback: 'orvanta-user',
    built: 'orvanta-user',
    reset: '',
  }),
  // The table's value and the code's differ for these two; the dialog writes the table's.
  asrQueryIntervalMs: field('VITE_ORVANTA_ASR_QUERY_INTERVAL_MS', {
    fallback: '1500',
    built: '2000',
    reset: '',
    forced: '2000',
  }),
  asrQueryMaxRetry: field('VITE_ORVANTA_ASR_QUERY_MAX_RETRY', {
    fallback: '30',
    built: '180',
    reset: '',
    forced: '180',
  }),
  tosAccessKey: credential('VITE_ORVANTA_TOS_ACCESS_KEY'),
  tosSecretKey: credential('VITE_ORVANTA_TOS_SECRET_KEY'),
  tosBucket: field('VITE_ORVANTA_TOS_BUCKET', { fallback: '', reset: '' }),
  tosRegion: field('VITE_ORVANTA_TOS_REGION', {
    fallback: 'cn-beijing',
    built: 'cn-beijing',
    reset: '',
  }),
  tosEndpoint: field('VITE_ORVANTA_TOS_ENDPOINT', {
    fallback: 'https://tos-cn-beijing.volces.com',
    built: 'https://tos-cn-beijing.volces.com',
    reset: 'https://tos-cn-beijing.volces.com',
  }),
  tosPublicBaseUrl: field('VITE_ORVANTA_TOS_PUBLIC_BASE_URL', {
    fallback: '',
    built: '',
    reset: '',
    forced: '',
  }),
  tosObjectPrefix: field('VITE_ORVANTA_TOS_OBJECT_PREFIX', {
    fallback: 'orvanta/asr-audio',
    built: 'orvanta/asr-audio',
    reset: '',
    forced: 'orvanta/asr-audio',
  }),
  tosPresignExpires: field('VITE_ORVANTA_TOS_PRESIGN_EXPIRES', {
    fallback: '3600',
    built: '3600',
    reset: '',
    forced: '3600',
  }),
  llmApiUrl: field('VITE_ORVANTA_LLM_API_URL', {
    fallback: '/api/llm/chat/completions',
    reset: '/api/llm/responses',
  }),
  llmApiKey: credential('VITE_ORVANTA_LLM_API_KEY'),
  llmModel: field('VITE_ORVANTA_LLM_MODEL', { fallback: 'deepseek-chat', reset: '' }),
  llmTemperature: field('VITE_ORVANTA_LLM_TEMPERATURE', { fallback: '0.2', reset: '1' }),
  llmChatSystemPrompt: field('VITE_ORVANTA_LLM_CHAT_SYSTEM_PROMPT', {
    fallback: defaultChatSystemPrompt,
    reset: defaultChatSystemPrompt,
  }),
  llmChatUserPrompt: field('VITE_ORVANTA_LLM_CHAT_USER_PROMPT', {
    fallback: defaultChatUserPrompt,
    reset: defaultChatUserPrompt,
  }),
}

const settingKeys = Object.keys(settingFields) as ModelSettingKey[]

const recordOf = (value: (key: ModelSettingKey, field: Readonly<SettingField>) => string) =>
  Object.fromEntries(
    settingKeys.map((key) => [key, value(key, settingFields[key])]),
  ) as unknown as ModelSettings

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
export const credentialEnvKeys: ReadonlySet<SettingEnvKey> = new Set<SettingEnvKey>(
  settingKeys
    .filter((key) => settingFields[key].credential)
    .map((key) => settingFields[key].envKey),
)

/** Written over the settings dialog's copy on every save. */
export const forcedSettingsOnSave: Readonly<Partial<ModelSettings>> = Object.fromEntries(
  settingKeys.flatMap((key) => {
    const forced = settingFields[key].forced
    return forced === undefined ? [] : [[key, forced]]
  }),
)

function built(value: unknown, key: ModelSettingKey): string | undefined {
  return typeof value === 'string' && value.trim() !== '' ? value : settingFields[key].built
}

// Each name is spelled out so that the build inlines exactly these values and nothing else; the
// credentials are deliberately absent so that no key is ever baked into the page.
const buildEnvTable: Readonly<Partial<Record<SettingEnvKey, string>>> = Object.freeze({
  VITE_ORVANTA_ASR_RESOURCE_ID: built(
    import.meta.env.VITE_ORVANTA_ASR_RESOURCE_ID,
    'asrResourceId',
  ),
  VITE_ORVANTA_ASR_SUBMIT_URL: built(import.meta.env.VITE_ORVANTA_ASR_SUBMIT_URL, 'asrSubmitUrl'),
  VITE_ORVANTA_ASR_QUERY_URL: built(import.meta.env.VITE_ORVANTA_ASR_QUERY_URL, 'asrQueryUrl'),
  VITE_ORVANTA_ASR_AUDIO_FORMAT: built(
    import.meta.env.VITE_ORVANTA_ASR_AUDIO_FORMAT,
    'asrAudioFormat',
  ),
  VITE_ORVANTA_ASR_LANGUAGE: built(import.meta.env.VITE_ORVANTA_ASR_LANGUAGE, 'asrLanguage'),
  VITE_ORVANTA_ASR_UID: built(import.meta.env.VITE_ORVANTA_ASR_UID, 'asrUid'),
  VITE_ORVANTA_ASR_QUERY_INTERVAL_MS: built(
    import.meta.env.VITE_ORVANTA_ASR_QUERY_INTERVAL_MS,
    'asrQueryIntervalMs',
  ),
  VITE_ORVANTA_ASR_QUERY_MAX_RETRY: built(
    import.meta.env.VITE_ORVANTA_ASR_QUERY_MAX_RETRY,
    'asrQueryMaxRetry',
  ),
  VITE_ORVANTA_TOS_BUCKET: built(import.meta.env.VITE_ORVANTA_TOS_BUCKET, 'tosBucket'),
  VITE_ORVANTA_TOS_REGION: built(import.meta.env.VITE_ORVANTA_TOS_REGION, 'tosRegion'),
  VITE_ORVANTA_TOS_ENDPOINT: built(import.meta.env.VITE_ORVANTA_TOS_ENDPOINT, 'tosEndpoint'),
  VITE_ORVANTA_TOS_PUBLIC_BASE_URL: built(
    import.meta.env.VITE_ORVANTA_TOS_PUBLIC_BASE_URL,
    'tosPublicBaseUrl',
  ),
  VITE_ORVANTA_TOS_OBJECT_PREFIX: built(
    import.meta.env.VITE_ORVANTA_TOS_OBJECT_PREFIX,
    'tosObjectPrefix',
  ),
  VITE_ORVANTA_TOS_PRESIGN_EXPIRES: built(
    import.meta.env.VITE_ORVANTA_TOS_PRESIGN_EXPIRES,
    'tosPresignExpires',
  ),
  VITE_ORVANTA_LLM_API_URL: built(import.meta.env.VITE_ORVANTA_LLM_API_URL, 'llmApiUrl'),
  VITE_ORVANTA_LLM_MODEL: built(import.meta.env.VITE_ORVANTA_LLM_MODEL, 'llmModel'),
  VITE_ORVANTA_LLM_TEMPERATURE: built(
    import.meta.env.VITE_ORVANTA_LLM_TEMPERATURE,
    'llmTemperature',
  ),
  VITE_ORVANTA_LLM_CHAT_SYSTEM_PROMPT: built(
    import.meta.env.VITE_ORVANTA_LLM_CHAT_SYSTEM_PROMPT,
    'llmChatSystemPrompt',
  ),
  VITE_ORVANTA_LLM_CHAT_USER_PROMPT: built(
    import.meta.env.VITE_ORVANTA_LLM_CHAT_USER_PROMPT,
    'llmChatUserPrompt',
  ),
})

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
  return recordOf((_key, field) =>
    field.credential ? '' : readBuildEnv(field.envKey, field.fallback),
  )
}

/** The record that "恢复默认" loads; reads no build-time values. */
export function createResetSettings(): ModelSettings {
  return recordOf((_key, field) => field.reset)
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
 * stays the one stored: what the page uses is what a restart finds. A `StorageWriteHeldError`
 * (the host holds the record and writes it once it can) keeps the new record in memory.
 * While the record does not read for a cause that may pass, it is read again and every action
 * throws a `StoreNotReadError`; once it reads, the stored record is in effect.
 */
export const useModelSettingsStore = create<ModelSettingsState>()(
  persist(
    (set, get) => {
      const store = (settings: ModelSettings) => {
        const stored = get().settings
        try {
          set({ settings })
        } catch (error) {
          // Held by the storage, the record will be written: it stays, as the one a restart finds.
          if (error instanceof StorageWriteHeldError) throw error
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
    writeOnlyChanges(
      {
        name: storageKeys.modelSettings,
        version: 0,
        storage: createPersistedStorage<Pick<ModelSettingsState, 'settings'>>(),
        partialize: (state) => ({ settings: state.settings }),
      },
      // Defaults saved over a record that did not read would drop the credentials.
      { reread: (): void => void useModelSettingsStore.persist.rehydrate(), meanwhile: 'refuse' },
    ),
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
  // A name that is no setting goes straight to the build-time table.
  const field = Object.hasOwn(settingFields, key) ? settingFields[key] : undefined
  if (field?.credential) return fallback
  return readBuildEnv(field?.envKey ?? '', fallback)
}
