// The settings dialog's working copy: taken from the stored record, compared with it, saved over it.
import type { PerformanceTier } from '../store/appStore'
import {
  defaultChatSystemPrompt,
  defaultChatUserPrompt,
  type ModelSettingKey,
  type ModelSettings,
  settingFieldByEnvKey,
} from '../store/settings'

/** Written over the working copy on every save; the dialog has no field for these. */
export const forcedSettingsOnSave = {
  asrLanguage: 'zh-CN',
  asrSubmitUrl: '/api/volc-asr/submit',
  asrQueryUrl: '/api/volc-asr/query',
  asrQueryIntervalMs: '2000',
  asrQueryMaxRetry: '180',
  tosPublicBaseUrl: '',
  tosObjectPrefix: 'orvanta/asr-audio',
  tosPresignExpires: '3600',
} as const satisfies Partial<ModelSettings>

// The 24 fields, each once.
const settingKeys: readonly ModelSettingKey[] = Object.values(settingFieldByEnvKey)

/**
 * The record as the dialog shows it: every field as text (a key missing from an older stored
 * record reads as empty) and an empty prompt as its default.
 */
export function workingCopyOf(settings: Partial<ModelSettings> | null | undefined): ModelSettings {
  const copy = {} as ModelSettings
  for (const key of settingKeys) {
    const value: unknown = settings?.[key]
    copy[key] = typeof value === 'string' ? value : ''
  }
  if (copy.llmChatSystemPrompt === '') copy.llmChatSystemPrompt = defaultChatSystemPrompt
  if (copy.llmChatUserPrompt === '') copy.llmChatUserPrompt = defaultChatUserPrompt
  return copy
}

/** Whether "保存设置" is enabled: the copy or the tier differs from what is stored. */
export function hasUnsavedChanges(
  copy: ModelSettings,
  tierChoice: PerformanceTier,
  settings: Partial<ModelSettings> | null | undefined,
  tier: PerformanceTier,
): boolean {
  if (tierChoice !== tier) return true
  const stored = workingCopyOf(settings)
  return settingKeys.some((key) => copy[key] !== stored[key])
}

/** The whole record a save stores: the copy with the forced values over it. */
export function settingsToSave(copy: ModelSettings): ModelSettings {
  return { ...copy, ...forcedSettingsOnSave }
}
