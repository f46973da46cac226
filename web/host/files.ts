import { invoke } from './bridge'

/** Reads a whole file the user dropped or chose; the bytes travel through the page's scheme. */
export async function readFile(path: string): Promise<Uint8Array> {
  const { url } = await invoke<{ url: string }>('plugin:fs|read_file', { path })
  const response = await fetch(url)
  if (!response.ok) throw `read_file failed: ${response.status}`
  return new Uint8Array(await response.arrayBuffer())
}

/** UTF-16 units per uploaded piece: a few megabytes, whatever the size of the whole text. */
export const writePieceUnits = 4 * 2 ** 20

/**
 * `text` cut into pieces of at most `units` UTF-16 units, never between the two halves of a
 * surrogate pair: each piece is encoded to UTF-8 on its own, and a split pair would become two
 * U+FFFD.
 */
export function* textPieces(text: string, units = writePieceUnits): Generator<string> {
  let at = 0
  do {
    let end = Math.min(at + units, text.length)
    const high = text.charCodeAt(end - 1)
    if (end < text.length && end - 1 > at && high >= 0xd800 && high <= 0xdbff) end -= 1
    yield text.slice(at, end)
    at = end
  } while (at < text.length)
}

/**
 * Sends `text` to a one-shot upload address of the host in pieces, each as one bridge call, the
 * last one marked. Never as request bodies: the host does not read those. Rejects with the host's
 * answer text; the upload is then cancelled, so that a piece that never reached the host does not
 * leave the upload standing until it expires.
 */
export async function uploadInPieces(url: string, text: string): Promise<void> {
  const pieces = textPieces(text)
  for (let piece = pieces.next(); !piece.done;) {
    const next = pieces.next()
    try {
      await invoke('upload_piece', { url, text: piece.value, last: next.done === true })
    } catch (error) {
      void fetch(`${url}/cancel`, { method: 'POST' }).catch(() => undefined)
      throw error
    }
    piece = next
  }
}

/**
 * Writes a text file as UTF-8 at a path the user chose. The host checks the path and answers an
 * upload address; the text goes there in pieces, so that neither side holds a long export more
 * than once. The file appears whole with the last piece, or not at all.
 * Rejects with the host's plain text.
 */
export async function writeTextFile(path: string, contents: string): Promise<void> {
  const { url } = await invoke<{ url: string }>('plugin:fs|write_text_file', { path })
  await uploadInPieces(url, contents)
}
