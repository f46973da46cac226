import { Sender } from '@ant-design/x'
import { Camera, X } from 'lucide-react'
import { memo, type KeyboardEvent } from 'react'
import { captureVideoFrame } from '../common/playerVideo'
import type { ThinkingLevel } from './chatSend'
import { ThinkingLevelMenu } from './ThinkingLevelMenu'

// Enter that ends an input method's composition must not send. The input kit tracks only
// compositionstart/end, and WebKit delivers that Enter after compositionend, with keyCode 229.
function guardComposition(event: KeyboardEvent): false | void {
  if (event.nativeEvent.isComposing || event.keyCode === 229) return false
}

/**
 * The question input with its frame attachment and thinking level. Its props hold no topic
 * record, so an answer streaming in above never redraws it.
 */
export const ChatComposer = memo(function ChatComposer({
  disabled,
  sending,
  input,
  onInput,
  onSend,
  onStop,
  attachment,
  onAttachment,
  level,
  onLevel,
  openConversation,
}: {
  /** No topic is open. */
  disabled: boolean
  sending: boolean
  input: string
  onInput: (text: string) => void
  onSend: (text: string) => void
  onStop: () => void
  attachment: string | null
  onAttachment: (frame: string | null) => void
  level: ThinkingLevel
  onLevel: (level: ThinkingLevel) => void
  /** The outline is being made: questions go without the lecture's context. */
  openConversation: boolean
}) {
  const attachFrame = () => {
    const frame = captureVideoFrame()
    if (frame) onAttachment(frame)
  }

  return (
    <div className="border-t border-slate-100 px-3 pt-2 pb-3">
      <Sender
        value={input}
        onChange={onInput}
        onSubmit={onSend}
        onCancel={onStop}
        onKeyDown={guardComposition}
        loading={sending}
        disabled={disabled}
        placeholder="针对当前视频提问..."
        autoSize={{ minRows: 1, maxRows: 6 }}
        header={
          attachment ? (
            <div className="group relative m-2 inline-block">
              <img src={attachment} alt="截图附件" className="h-16 rounded-lg" />
              <button
                type="button"
                title="移除截图"
                onClick={() => onAttachment(null)}
                className="absolute -top-1.5 -right-1.5 hidden rounded-full bg-slate-700 p-0.5 text-white group-hover:block"
              >
                <X size={10} />
              </button>
            </div>
          ) : (
            false
          )
        }
        prefix={
          <button
            type="button"
            title="附带当前视频截图"
            disabled={disabled || sending || attachment !== null}
            onClick={attachFrame}
            className="rounded-lg p-1.5 text-slate-500 hover:bg-slate-100 disabled:cursor-not-allowed disabled:opacity-40"
          >
            <Camera size={16} />
          </button>
        }
        footer={
          <ThinkingLevelMenu level={level} disabled={disabled || sending} onChoose={onLevel} />
        }
      />
      <div className="mt-1.5 text-center text-[11px] text-slate-400">
        {openConversation
          ? '当前为开放式对话，未携带视频上下文'
          : '已自动携带当前视频片段作为上下文'}
      </div>
    </div>
  )
})
