export interface SettingsTextareaProps {
  label: string
  value: string
  placeholder?: string
  onChange: (value: string) => void
  /** Shown at the right of the label line. */
  description?: string
  /** Names the field for the page's own tests and scenarios. */
  settingKey?: string
}

/** A labelled multi-line settings field the user can make taller. */
export function SettingsTextarea({
  label,
  value,
  placeholder,
  onChange,
  description,
  settingKey,
}: SettingsTextareaProps) {
  return (
    <label className="flex flex-col gap-1.5">
      <span className="flex items-baseline justify-between gap-3">
        <span className="text-xs text-slate-500">{label}</span>
        {description && (
          <span className="max-w-[70%] text-right text-[10px] text-slate-400">{description}</span>
        )}
      </span>
      <textarea
        value={value}
        placeholder={placeholder}
        data-setting={settingKey}
        spellCheck={false}
        onChange={(event) => onChange(event.target.value)}
        className="min-h-20 w-full resize-y rounded-md border border-slate-200 bg-white px-3 py-2 font-mono text-xs leading-relaxed text-slate-800 outline-none focus:border-indigo-400 focus:ring-2 focus:ring-indigo-200"
      />
    </label>
  )
}
