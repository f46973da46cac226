let lastTimeId = ''
let timeIdRepeat = 0

/**
 * The page's one id maker: a random UUID; where the web view offers none, the current time in
 * milliseconds as text. Time ids made within one millisecond get a "-n" suffix so that a question
 * and its answer, added in the same moment, never share an id.
 */
export function generateId(): string {
  const cryptoApi = globalThis.crypto as Crypto | undefined
  if (typeof cryptoApi?.randomUUID === 'function') return cryptoApi.randomUUID()
  const now = String(Date.now())
  if (now !== lastTimeId) {
    lastTimeId = now
    timeIdRepeat = 0
    return now
  }
  timeIdRepeat += 1
  return `${now}-${timeIdRepeat}`
}
