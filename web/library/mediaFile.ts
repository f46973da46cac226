const mimeTypes: Record<string, string> = {
  mp4: 'video/mp4',
  webm: 'video/webm',
  ogg: 'video/ogg',
  mp3: 'audio/mpeg',
  wav: 'audio/wav',
  m4a: 'audio/mp4',
}

/** The MIME type of a dropped file by its ending; unknown endings give "application/octet-stream". */
export function mimeTypeFromPath(path: string): string {
  const dot = path.lastIndexOf('.')
  if (dot < 0) return 'application/octet-stream'
  return mimeTypes[path.slice(dot + 1).toLowerCase()] ?? 'application/octet-stream'
}

/** A topic's title: the file name without its last extension ("lecture.final.mp4" → "lecture.final"). */
export function titleFromFileName(name: string): string {
  return name.replace(/\.[^/.]+$/, '')
}

/** The last segment of a path split at "/" or "\", or "unknown_file" when it is empty. */
export function fileNameFromPath(path: string): string {
  return path.split(/[/\\]/).pop() || 'unknown_file'
}
