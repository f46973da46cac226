import { invoke } from './bridge'

/** Reads a whole file the user dropped or chose; the bytes travel through the page's scheme. */
export async function readFile(path: string): Promise<Uint8Array> {
  const { url } = await invoke<{ url: string }>('plugin:fs|read_file', { path })
  const response = await fetch(url)
  if (!response.ok) throw `read_file failed: ${response.status}`
  return new Uint8Array(await response.arrayBuffer())
}

/** Writes a text file as UTF-8 at a path the user chose. */
export function writeTextFile(path: string, contents: string): Promise<void> {
  return invoke<null>('plugin:fs|write_text_file', { path, contents }).then(() => undefined)
}
