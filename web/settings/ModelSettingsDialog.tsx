import { App as UiKit } from 'antd'
import { RotateCcw, Save, X } from 'lucide-react'
import { useEffect, useState, type ReactNode } from 'react'
import { type PerformanceTier, useAppStore } from '../store/appStore'
import {
  createResetSettings,
  type ModelSettingKey,
  type ModelSettings,
  useModelSettingsStore,
} from '../store/settings'
import { failureText } from '../common/failure'
import { storageFailureCause } from '../common/storageFailure'
import { storageKeys } from '../store/keys'
import { heldWriteFailure, StorageWriteHeldError, useStorageHealth } from '../store/storageHealth'
import { StoreNotReadError } from '../store/writeOnlyChanges'
import { SettingsInput } from './SettingsInput'
import { SettingsTextarea } from './SettingsTextarea'
import { hasUnsavedChanges, settingsToSave, workingCopyOf } from './settingsForm'

export const settingsSaveFailedMessage = '设置保存失败，请检查本地存储空间'
export const settingsNotWrittenMessage = '设置已生效，但尚未写入磁盘，存储恢复后会自动写入'
export const settingsNotReadMessage = '设置暂时无法读取，正在重试；读取后才能保存'
export const settingsNotReadNotice = '设置尚未读取，正在重试；当前显示的是默认值'

// Only a full disk sends the student to free space; another refusal says what the storage said.
function refusedMessage(error: unknown): string {
  const failure = failureText(error)
  return storageFailureCause(failure) === 'full'
    ? settingsSaveFailedMessage
    : `设置保存失败（${failure}）`
}

export interface ModelSettingsDialogProps {
  open: boolean
  onClose: () => void
}

type Field = { label: string; key: ModelSettingKey; masked?: boolean }

// The fields in the order shown; the three secrets are masked, the identifiers are not.
const sections: { title: string; color: string; fields: Field[] }[] = [
  {
    title: 'ASR 设置',
    color: 'text-indigo-600',
    fields: [
      { label: 'APP Key', key: 'asrAppKey' },
      { label: 'Access Key', key: 'asrAccessKey', masked: true },
      { label: 'Resource ID', key: 'asrResourceId' },
      { label: '音频格式', key: 'asrAudioFormat' },
      { label: 'UID', key: 'asrUid' },
    ],
  },
  {
    title: 'TOS 设置',
    color: 'text-violet-600',
    fields: [
      { label: 'Access Key', key: 'tosAccessKey' },
      { label: 'Secret Key', key: 'tosSecretKey', masked: true },
      { label: 'Bucket', key: 'tosBucket' },
      { label: 'Region', key: 'tosRegion' },
      { label: 'Endpoint', key: 'tosEndpoint' },
    ],
  },
  {
    title: 'LLM 设置',
    color: 'text-fuchsia-600',
    fields: [
      { label: 'API URL', key: 'llmApiUrl' },
      { label: 'API Key', key: 'llmApiKey', masked: true },
      { label: 'Model', key: 'llmModel' },
      { label: 'Temperature', key: 'llmTemperature' },
    ],
  },
]

const tierLabels: Record<PerformanceTier, string> = {
  high: '高质量 (毛玻璃与平滑动画)',
  'power-save': '省电/均衡 (基础样式，适合低配)',
}

function Section({
  title,
  color,
  children,
}: {
  title: string
  color: string
  children: ReactNode
}) {
  return (
    <section className="rounded-xl border border-slate-200 bg-slate-50/60 p-4">
      <h3 className={`mb-3 text-sm font-bold ${color}`}>{title}</h3>
      {children}
    </section>
  )
}

interface Draft {
  /** What the copy was taken from: a change of either while open takes it again. */
  from: { settings: ModelSettings; tier: PerformanceTier }
  copy: ModelSettings
  tier: PerformanceTier
}

const draftOf = (settings: ModelSettings, tier: PerformanceTier): Draft => ({
  from: { settings, tier },
  copy: workingCopyOf(settings),
  tier,
})

// Exists only while the dialog is open, so every opening starts from the stored settings.
function SettingsCard({
  lastSavedAt,
  onClose,
  onSaved,
  onHeld,
}: {
  lastSavedAt: number | null
  onClose: () => void
  onSaved: () => void
  onHeld: () => void
}) {
  const { message } = UiKit.useApp()
  const settings = useModelSettingsStore((s) => s.settings)
  const replaceSettings = useModelSettingsStore((s) => s.replaceSettings)
  const tier = useAppStore((s) => s.performanceTier)
  const setPerformanceTier = useAppStore((s) => s.setPerformanceTier)
  const [draft, setDraft] = useState(() => draftOf(settings, tier))
  let current = draft
  if (draft.from.settings !== settings || draft.from.tier !== tier) {
    current = draftOf(settings, tier)
    setDraft(current)
  }
  const { copy, tier: tierChoice } = current
  const canSave = hasUnsavedChanges(copy, tierChoice, settings, tier)
  // Set by a save the storage holds; shown while the storage still fails.
  const [heldFailure, setHeldFailure] = useState<string | null>(null)
  const writeFailure = useStorageHealth((s) => s.writeFailure)
  // Until the stored settings and tier read, the dialog shows defaults, which a save would store.
  const notRead = useStorageHealth(
    (s) =>
      s.unreadStores[storageKeys.modelSettings] ?? s.unreadStores[storageKeys.appStore] ?? null,
  )
  const [saving, setSaving] = useState(false)

  const edit = (key: ModelSettingKey) => (value: string) =>
    setDraft((previous) => ({ ...previous, copy: { ...previous.copy, [key]: value } }))

  const save = () => {
    if (useStorageHealth.getState().unreadStores[storageKeys.appStore] !== undefined) {
      void message.error(settingsNotReadMessage)
      return
    }
    let held: string | null = null
    try {
      replaceSettings(settingsToSave(copy))
    } catch (error) {
      if (error instanceof StoreNotReadError) {
        void message.error(settingsNotReadMessage)
        return
      }
      if (error instanceof StorageWriteHeldError) {
        // The storage holds the record and writes it once it can: it stands, not on disk yet.
        held = error.message
      } else {
        // The store kept the stored record; the copy stays as typed, to be saved again.
        console.error('[Settings] Saving the settings failed:', error)
        void message.error(refusedMessage(error))
        return
      }
    }
    try {
      setPerformanceTier(tierChoice)
    } catch (error) {
      console.error('[Settings] Saving the performance tier failed:', error)
      try {
        setPerformanceTier(tier)
      } catch {
        // The stored tier again: its write is skipped, or refused as well.
      }
      void message.error(refusedMessage(error))
      // Measured against what is stored now, the tier choice is still unsaved.
      setDraft({ ...draftOf(useModelSettingsStore.getState().settings, tier), tier: tierChoice })
      return
    }
    // The tier's write is not waited for: while the host holds writes it waits behind them.
    if (held === null && tierChoice !== tier) held = heldWriteFailure()
    if (held !== null) {
      console.error('[Settings] The settings are not on disk yet:', held)
      setHeldFailure(held)
      onHeld()
      void message.error(`${settingsNotWrittenMessage}（${held}）`)
      return
    }
    onSaved()
    void message.success('保存成功')
    onClose()
  }

  // While the storage fails, the host's settings write takes up to its bound of about 2 s, during
  // which the page cannot draw: "保存中…" is drawn first, then the save runs.
  const startSave = () => {
    if (useStorageHealth.getState().writeFailure === null) return save()
    setSaving(true)
    requestAnimationFrame(() =>
      setTimeout(() => {
        setSaving(false)
        save()
      }),
    )
  }

  return (
    <div
      role="dialog"
      aria-modal="true"
      aria-labelledby="model-settings-heading"
      data-model-settings=""
      className="anim-zoom-in flex max-h-[90vh] w-full max-w-5xl flex-col overflow-hidden rounded-2xl bg-white shadow-2xl"
    >
      <div className="flex shrink-0 items-start justify-between border-b border-slate-100 px-6 py-4">
        <div>
          <h2 id="model-settings-heading" className="text-lg font-bold text-slate-800">
            模型设置
          </h2>
          <p className="mt-0.5 text-xs text-slate-500">保存到本地浏览器，刷新与重启后继续生效</p>
        </div>
        <button
          type="button"
          aria-label="关闭"
          onClick={onClose}
          className="trans-color rounded-lg p-1.5 text-slate-400 hover:bg-slate-100 hover:text-slate-700"
        >
          <X className="size-5" />
        </button>
      </div>

      <div className="flex min-h-0 flex-1 flex-col gap-4 overflow-y-auto px-6 py-5">
        {notRead !== null && (
          <p
            role="status"
            title={notRead}
            data-settings-not-read=""
            className="rounded-lg border border-amber-200 bg-amber-50 px-3 py-2 text-xs text-amber-700"
          >
            {settingsNotReadNotice}
          </p>
        )}
        <Section title="系统设置" color="text-emerald-600">
          <div className="grid grid-cols-2 gap-4">
            <label className="flex flex-col gap-1.5">
              <span className="text-xs text-slate-500">视觉性能档位</span>
              <select
                value={tierChoice}
                data-setting="performanceTier"
                onChange={(event) =>
                  setDraft((previous) => ({
                    ...previous,
                    tier: event.target.value as PerformanceTier,
                  }))
                }
                className="w-full rounded-md border border-slate-200 bg-white px-3 py-2 text-sm text-slate-800 outline-none focus:border-indigo-400 focus:ring-2 focus:ring-indigo-200"
              >
                {(Object.keys(tierLabels) as PerformanceTier[]).map((value) => (
                  <option key={value} value={value}>
                    {tierLabels[value]}
                  </option>
                ))}
              </select>
            </label>
          </div>
        </Section>
        {sections.map((section, index) => (
          <Section key={section.title} title={section.title} color={section.color}>
            <div className="grid grid-cols-2 gap-4">
              {section.fields.map((field) => (
                <SettingsInput
                  key={field.key}
                  label={field.label}
                  value={copy[field.key]}
                  type={field.masked ? 'password' : 'text'}
                  settingKey={field.key}
                  onChange={edit(field.key)}
                />
              ))}
            </div>
            {index === sections.length - 1 && (
              <div className="mt-4 flex flex-col gap-4 border-t border-slate-200 pt-4">
                <SettingsTextarea
                  label="AI 对话系统提示词 (System Prompt)"
                  description="支持变量：{{thinking_instruction}} (深度思考指令)"
                  value={copy.llmChatSystemPrompt}
                  settingKey="llmChatSystemPrompt"
                  onChange={edit('llmChatSystemPrompt')}
                />
                <SettingsTextarea
                  label="AI 对话用户提示词模板 (User Prompt)"
                  description="支持变量：{{outline}}, {{transcripts}}, {{history}}, {{question}}, {{thinking_status}}"
                  value={copy.llmChatUserPrompt}
                  settingKey="llmChatUserPrompt"
                  onChange={edit('llmChatUserPrompt')}
                />
              </div>
            )}
          </Section>
        ))}
      </div>

      <Footer
        lastSavedAt={lastSavedAt}
        notWritten={heldFailure !== null && writeFailure !== null ? writeFailure : null}
        canSave={canSave && !saving}
        saving={saving}
        onReset={() => setDraft((previous) => ({ ...previous, copy: createResetSettings() }))}
        onSave={startSave}
      />
    </div>
  )
}

function Footer({
  lastSavedAt,
  notWritten,
  canSave,
  saving,
  onReset,
  onSave,
}: {
  lastSavedAt: number | null
  notWritten: string | null
  canSave: boolean
  saving: boolean
  onReset: () => void
  onSave: () => void
}) {
  return (
    <div className="flex shrink-0 items-center justify-between border-t border-slate-100 bg-slate-50 px-6 py-4">
      <div className="flex flex-col gap-0.5">
        <span className="text-xs text-slate-500" data-last-saved="">
          最近保存：{lastSavedAt === null ? '尚未保存' : new Date(lastSavedAt).toLocaleTimeString()}
        </span>
        {notWritten !== null && (
          <span role="status" className="text-xs text-red-600" data-settings-not-written="">
            {settingsNotWrittenMessage}（{notWritten}）
          </span>
        )}
      </div>
      <div className="flex items-center gap-3">
        <button
          type="button"
          onClick={onReset}
          className="trans-color flex items-center gap-1.5 rounded-lg border border-slate-200 bg-white px-4 py-2 text-sm font-medium text-slate-600 hover:bg-slate-100"
        >
          <RotateCcw className="size-4" />
          恢复默认
        </button>
        <button
          type="button"
          disabled={!canSave}
          onClick={onSave}
          className="trans-color flex items-center gap-1.5 rounded-lg bg-indigo-600 px-4 py-2 text-sm font-semibold text-white shadow-sm hover:bg-indigo-700 disabled:cursor-not-allowed disabled:opacity-50 disabled:hover:bg-indigo-600"
        >
          <Save className="size-4" />
          {saving ? '保存中…' : '保存设置'}
        </button>
      </div>
    </div>
  )
}

/**
 * The settings and the performance tier, edited in a working copy that takes effect only on
 * "保存设置". Closes by its cross or a save only: no Esc, and clicks on the veil do nothing.
 */
export function ModelSettingsDialog({ open, onClose }: ModelSettingsDialogProps) {
  // The dialog stays mounted while the page lives: the last save is kept across openings.
  const [lastSavedAt, setLastSavedAt] = useState<number | null>(null)
  // A save the storage held counts as saved once everything held is on disk, open or not.
  const [heldSave, setHeldSave] = useState(false)
  useEffect(() => {
    if (!heldSave) return
    return useStorageHealth.subscribe((health) => {
      if (health.writeFailure !== null) return
      setHeldSave(false)
      setLastSavedAt(Date.now())
    })
  }, [heldSave])
  if (!open) return null
  return (
    <div className="trans-opacity fixed inset-0 z-[100] flex items-center justify-center bg-slate-900/40 p-4 backdrop-blur-sm">
      <SettingsCard
        lastSavedAt={lastSavedAt}
        onClose={onClose}
        onSaved={() => setLastSavedAt(Date.now())}
        onHeld={() => setHeldSave(true)}
      />
    </div>
  )
}
