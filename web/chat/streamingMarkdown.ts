// The Markdown kit's streaming cache, computed while rendering. The kit computes it in an effect
// and renders a second time with the result, a task later, so every frame of a stream drew the
// answer twice and showed it a frame late. This is the same cut (the kit's own rules, step by
// step), given to the kit as finished text: it then parses and draws once, in the frame.

type Token = 'text' | 'link' | 'image' | 'html' | 'emphasis' | 'list' | 'table' | 'inline-code'

interface FenceState {
  inFenced: boolean
  fenceChar: string
  fenceLen: number
  lineFenceChar: string
  lineFenceLen: number
  lineFenceRunEnded: boolean
  lineTailBlank: boolean
}

/** What has been read of a streaming text: the part safe to draw and the part still pending. */
export interface StreamCache {
  pending: string
  token: Token
  processedLength: number
  completeMarkdown: string
  fence: FenceState
}

const incomplete = {
  image: [/^!\[[^\]\r\n]{0,1000}$/, /^!\[[^\r\n]{0,1000}\]\(*[^)\r\n]{0,1000}$/],
  link: [/^\[[^\]\r\n]{0,1000}$/, /^\[[^\r\n]{0,1000}\]\(*[^)\r\n]{0,1000}$/],
  html: [/^<\/$/, /^<\/?[a-zA-Z][a-zA-Z0-9-]{0,100}[^>\r\n]{0,1000}$/],
  emphasis: [/^(\*{1,3}|_{1,3})(?!\s)(?!.*\1$)[^\r\n]{0,1000}$/],
  list: [/^[-+*]\s{0,3}$/, /^[-+*]\s{1,3}(\*{1,3}|_{1,3})(?!\s)(?!.*\1$)[^\r\n]{0,1000}$/],
  'inline-code': [/^`[^`\r\n]{0,300}$/],
}
const matchesAny = (patterns: RegExp[], text: string) => patterns.some((re) => re.test(text))

function tableIncomplete(markdown: string): boolean {
  if (markdown.includes('\n\n')) return false
  const lines = markdown.split('\n')
  if (lines.length <= 1) return true
  const [header = '', separator = ''] = lines
  if (!/^\|.*\|$/.test(header.trim())) return false
  const columns = separator
    .trim()
    .split('|')
    .map((column) => column.trim())
    .filter(Boolean)
  const separatorPattern = /^:?-+:?$/
  return columns.every((column, index) =>
    index === columns.length - 1
      ? column === ':' || separatorPattern.test(column)
      : separatorPattern.test(column),
  )
}

interface Recognizer {
  token: Exclude<Token, 'text'>
  starts: (markdown: string) => boolean
  stillGrowing: (markdown: string) => boolean
  commitPrefix?: (pending: string) => string | null
}

// In the kit's order, which decides between tokens that start alike.
const recognizers: Recognizer[] = [
  {
    token: 'link',
    starts: (m) => m.startsWith('['),
    stillGrowing: (m) => matchesAny(incomplete.link, m),
  },
  {
    token: 'image',
    starts: (m) => m.startsWith('!'),
    stillGrowing: (m) => matchesAny(incomplete.image, m),
  },
  {
    token: 'html',
    starts: (m) => m.startsWith('<'),
    stillGrowing: (m) => matchesAny(incomplete.html, m),
  },
  {
    token: 'emphasis',
    starts: (m) => m.startsWith('*') || m.startsWith('_'),
    stillGrowing: (m) => matchesAny(incomplete.emphasis, m),
  },
  {
    token: 'list',
    starts: (m) => /^[-+*]/.test(m),
    stillGrowing: (m) => matchesAny(incomplete.list, m),
    // A backtick after a list marker: the marker is committed, the rest is inline code.
    commitPrefix: (pending) => {
      const marker = /^([-+*]\s{0,3})/.exec(pending)?.[1]
      const rest = marker ? pending.slice(marker.length) : ''
      return marker && rest.startsWith('`') ? marker : null
    },
  },
  { token: 'table', starts: (m) => m.startsWith('|'), stillGrowing: tableIncomplete },
  {
    token: 'inline-code',
    starts: (m) => m.startsWith('`'),
    stillGrowing: (m) => matchesAny(incomplete['inline-code'], m),
  },
]

function commit(cache: StreamCache) {
  if (cache.pending) {
    cache.completeMarkdown += cache.pending
    cache.pending = ''
  }
  cache.token = 'text'
}

function recognize(cache: StreamCache, recognizer: Recognizer) {
  const { token, pending } = cache
  if (token === 'text' && recognizer.starts(pending)) {
    cache.token = recognizer.token
    return
  }
  if (token !== recognizer.token || recognizer.stillGrowing(pending)) return
  const prefix = recognizer.commitPrefix?.(pending)
  if (prefix) {
    cache.completeMarkdown += prefix
    cache.pending = pending.slice(prefix.length)
    cache.token = 'text'
    return
  }
  commit(cache)
}

const newFence = (): FenceState => ({
  inFenced: false,
  fenceChar: '',
  fenceLen: 0,
  lineFenceChar: '',
  lineFenceLen: 0,
  lineFenceRunEnded: false,
  lineTailBlank: true,
})

const newCache = (): StreamCache => ({
  pending: '',
  token: 'text',
  processedLength: 0,
  completeMarkdown: '',
  fence: newFence(),
})

function feedFence(fence: FenceState, char: string) {
  if (char === '\n') {
    if (fence.lineFenceLen >= 3) {
      if (!fence.inFenced) {
        fence.inFenced = true
        fence.fenceChar = fence.lineFenceChar
        fence.fenceLen = fence.lineFenceLen
      } else if (
        fence.lineFenceChar === fence.fenceChar &&
        fence.lineFenceLen >= fence.fenceLen &&
        fence.lineTailBlank
      ) {
        // A closing fence counts once its line has ended.
        fence.inFenced = false
        fence.fenceChar = ''
        fence.fenceLen = 0
      }
    }
    fence.lineFenceChar = ''
    fence.lineFenceLen = 0
    fence.lineFenceRunEnded = false
    fence.lineTailBlank = true
    return
  }
  if (!fence.lineFenceRunEnded) {
    if (fence.lineFenceLen === 0 && (char === '`' || char === '~')) {
      fence.lineFenceChar = char
      fence.lineFenceLen = 1
      return
    }
    if (fence.lineFenceLen > 0 && char === fence.lineFenceChar) {
      fence.lineFenceLen += 1
      return
    }
    fence.lineFenceRunEnded = true
  }
  fence.lineTailBlank = fence.lineTailBlank && /\s/.test(char)
}

// An opening fence counts at once, even on the unfinished last line.
const inCodeBlock = (fence: FenceState) => fence.inFenced || fence.lineFenceLen >= 3

function encodePending(text: string): string {
  try {
    return encodeURIComponent(text)
  } catch {
    // Lone surrogates are dropped, as the kit drops them.
    return encodeURIComponent(
      text.replace(/[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g, ''),
    )
  }
}

/** The placeholder tags the kit draws in place of an unfinished element, by token. */
export type PlaceholderTags = Partial<Record<Token, string>>

function placeholder(cache: StreamCache, tags: PlaceholderTags): string {
  const { token, pending } = cache
  if (token === 'text') return ''
  if (token === 'image' && pending === '!') return ''
  // A table with a row is drawn as it stands.
  if (token === 'table' && pending.split('\n').length > 2) return pending
  const tag = tags[token]
  return tag ? `<${tag} data-raw="${encodePending(pending)}" />` : ''
}

// Read anew after a recognizer may have changed it.
const textAgain = (cache: StreamCache) => cache.token === 'text'

/**
 * The streaming text as the kit would draw it: what is complete, then a placeholder tag for an
 * unfinished element at its end (or nothing, where no tag is given). `cache` is advanced over what
 * was appended since it last read; a text that does not continue it starts a new one.
 */
export function streamingMarkdown(
  text: string,
  cache: StreamCache | undefined,
  tags: PlaceholderTags,
): { output: string; cache: StreamCache } {
  if (!text) return { output: '', cache: newCache() }
  let current = cache ?? newCache()
  if (!text.startsWith(current.completeMarkdown + current.pending)) current = newCache()
  const chunk = text.slice(current.processedLength)
  current.processedLength += chunk.length
  for (const char of chunk) {
    current.pending += char
    feedFence(current.fence, char)
    if (inCodeBlock(current.fence)) {
      commit(current)
      continue
    }
    const token = current.token
    if (token === 'text') {
      for (const recognizer of recognizers) recognize(current, recognizer)
    } else {
      const recognizer = recognizers.find((entry) => entry.token === token)
      if (recognizer) recognize(current, recognizer)
      // Committed (a list turned text): the pending text may start another token.
      if (textAgain(current)) for (const entry of recognizers) recognize(current, entry)
    }
    if (textAgain(current)) commit(current)
  }
  return { output: current.completeMarkdown + placeholder(current, tags), cache: current }
}
