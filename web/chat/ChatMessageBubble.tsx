import { Bubble } from '@ant-design/x'
import { memo } from 'react'
import type { QAMessage } from '../store/types'
import { AnswerMarkdownView, type AnswerStatus } from './AnswerMarkdownView'
import { useLiveAnswer } from './liveAnswers'

const fullWidth = { width: '100%' }

const answerStatus: Record<QAMessage['status'], AnswerStatus> = {
  streaming: 'loading',
  done: 'success',
  error: 'error',
}

/** One message: an answer as rendered Markdown at the start, a question at the end. */
export const ChatMessageBubble = memo(function ChatMessageBubble({
  message,
}: {
  message: QAMessage
}) {
  // A streaming answer is drawn from what arrived before the store holds it.
  const live = useLiveAnswer(message.id)
  if (message.role === 'ai') {
    const status = live ? 'streaming' : message.status
    const content = (live?.content ?? message.content) || (status === 'streaming' ? '' : '...')
    return (
      <Bubble
        placement="start"
        variant="borderless"
        data-message-id={message.id}
        data-role="ai"
        style={fullWidth}
        styles={{ body: fullWidth, content: fullWidth }}
        content={
          <div className="w-full rounded-2xl rounded-tl-sm bg-slate-100 px-4 py-3 text-sm text-slate-800">
            <AnswerMarkdownView
              content={content}
              thinking={live?.thinking ?? message.thinking}
              status={answerStatus[status]}
            />
          </div>
        }
      />
    )
  }
  return (
    <Bubble
      placement="end"
      variant="borderless"
      data-message-id={message.id}
      data-role="user"
      content={
        <div className="rounded-2xl rounded-tr-sm bg-gradient-to-br from-indigo-500 to-violet-500 px-4 py-2.5 text-sm text-white">
          {message.attachment && (
            <img src={message.attachment} alt="截图" className="mb-2 max-w-[200px] rounded-lg" />
          )}
          <div className="whitespace-pre-wrap">{message.content}</div>
        </div>
      }
    />
  )
})
