export interface SettingsInputProps {
  label: string
  value: string
  placeholder?: string
  onChange: (value: string) => void
  /** "text" unless given; credentials use "password". */
  type?: 'text' | 'password'
  /** Names the field for the page's own tests and scenarios. */
  settingKey?: string
}

/** A labelled single-line settings field. */
export function SettingsInput({
  label,
  value,
  placeholder,
  onChange,
  type = 'text',
  settingKey,
}: SettingsInputProps) {
  return (
    <label className="flex flex-col gap-1.5">
      <span className="text-xs text-slate-500">{label}</span>
      <input
        type={type}
        value={value}
        placeholder={placeholder}
        data-setting={settingKey}
        // Credentials and addresses are not words: no browser suggestions or corrections.
        autoComplete="off"
        spellCheck={false}
        onChange={(event) => onChange(event.target.value)}
        className="w-full rounded-md border border-slate-200 bg-white px-3 py-2 text-sm text-slate-800 outline-none focus:border-indigo-400 focus:ring-2 focus:ring-indigo-200"
      />
    </label>
  )
}
