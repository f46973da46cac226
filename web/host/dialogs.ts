import { invoke } from './bridge'

export type DialogFilter = { name: string; extensions: string[] }
export type SaveDialogOptions = { title?: string; defaultPath?: string; filters?: DialogFilter[] }

/** The native save dialog: the chosen absolute path, or null when the user cancels. */
export function save(options: SaveDialogOptions = {}): Promise<string | null> {
  return invoke<string | null>('plugin:dialog|save', { options })
}
