/** What a failure says when it carries no message of its own. */
export const unknownErrorText = '未知错误'

/**
 * The message of a failure when it carries one (an error object), else undefined. Host
 * rejections are bare texts and carry none.
 */
export function messageOf(failure: unknown): string | undefined {
  if (failure instanceof Error) return failure.message
  if (typeof failure === 'object' && failure !== null && 'message' in failure) {
    const { message } = failure as { message: unknown }
    if (typeof message === 'string') return message
  }
  return undefined
}

/** The failure's message, or the unknown-error text when it has none or an empty one. */
export function failureText(failure: unknown): string {
  return messageOf(failure) || unknownErrorText
}
