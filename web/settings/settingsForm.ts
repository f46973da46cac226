// The settings dialog's working copy: taken from the stored record, compared with it, saved over it.
import type { PerformanceTier } from '../store/appStore'
import {
  defaultChatSystemPrompt,
  defaultChatUserPrompt,
  forcedSettingsOnSave,
  type ModelSettingKey,
  type ModelSettings,
  settingFieldByEnvKey,
} from '../store/settings'

export { forcedSettingsOnSave }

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
