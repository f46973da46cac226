import { Plus } from 'lucide-react'
import { useCallback, useEffect, useRef, useState } from 'react'
import { maxQASessions, type TopicChat } from '../store/qaSessions'
import { useShallow } from 'zustand/react/shallow'
import { useTopicStore, type TopicStoreState } from '../store/topicStore'
import type { AudioStatus, Topic } from '../store/types'
import { ChatComposer } from './ChatComposer'
import { ChatMessageBubble } from './ChatMessageBubble'
import { ChatSessionMenu } from './ChatSessionMenu'
import { addQuestion, chatSessionsOf, streamAnswer, type ThinkingLevel } from './chatSend'

type ChatTopic = TopicChat & Pick<Topic, 'audioStatus' | 'outlineStatus'>

const busyAudio: readonly AudioStatus[] = ['extracting', 'uploading', 'transcribing']

function Notice({ children }: { children: string }) {
  return (
    <div className="rounded-xl border border-amber-200 bg-amber-50 px-3 py-2 text-xs text-amber-700">
      {children}
    </div>
  )
}

/**
 * What the chat shows of the open topic. The record changes with every stored playback position
 * or notes save; the chat renders again only when these fields do. The time of the last change
 * matters only to a library from before sessions, whose one session is made up from the topic.
 */
function chatFieldsOfActiveTopic(state: TopicStoreState): ChatTopic | undefined {
  const topic = state.topics.find((entry) => entry.id === state.activeTopicId)
  if (!topic) return undefined
  const { id, audioStatus, outlineStatus, qaSessions, qaList, activeQASessionId } = topic
  const { createdAt } = topic
  const legacy = !Array.isArray(qaSessions) || qaSessions.length === 0
  return {
    id,
    audioStatus,
    outlineStatus,
    qaSessions,
    qaList,
    activeQASessionId,
    createdAt,
    updatedAt: legacy ? topic.updatedAt : 0,
  }
}

/** Questions about the active lecture, answered as a stream, in up to five sessions per topic. */
export function QAChatView() {
  const topic = useTopicStore(useShallow(chatFieldsOfActiveTopic))
  const createQASession = useTopicStore((state) => state.createQASession)
  const setActiveQASession = useTopicStore((state) => state.setActiveQASession)

  // The view's own state belongs to no topic: it stays when the active topic changes.
  const [input, setInput] = useState('')
  const [sending, setSending] = useState(false)
  const [level, setLevel] = useState<ThinkingLevel>('minimal')
  const [attachment, setAttachment] = useState<string | null>(null)
  const running = useRef<AbortController | null>(null)

  const { sessions, active } = chatSessionsOf(topic)
  const messages = active?.messages ?? []
  const noTopic = !topic

  const scroller = useRef<HTMLDivElement>(null)
  useEffect(() => {
    const box = scroller.current
    box?.scrollTo?.({ top: box.scrollHeight, behavior: 'smooth' })
  }, [messages.length])

  // By id: the topic record changes with every piece of an answer, the send action must not.
  const topicId = topic?.id
  const send = useCallback(
    (text: string) => {
      if (!topicId || running.current) return
      const target = addQuestion(topicId, text, attachment ?? undefined)
      // Nothing sent (a blank question): the input keeps its text.
      if (target === null) return
      setAttachment(null)
      setInput('')
      const call = new AbortController()
      running.current = call
      setSending(true)
      void streamAnswer(target, level, call.signal).finally(() => {
        // An aborted call settles late; by then a newer question may own the view.
        if (running.current !== call) return
        running.current = null
        setSending(false)
      })
    },
    [topicId, attachment, level],
  )

  const stop = useCallback(() => {
    running.current?.abort()
    running.current = null
    setSending(false)
  }, [])

  const outlineGenerating = topic?.outlineStatus === 'generating'

  return (
    <div className="flex h-full min-h-0 flex-col" data-qa-chat="">
      <div className="flex items-center justify-between border-b border-slate-100 px-4 py-2">
        <span className="text-xs text-slate-400">{`最多记录 ${maxQASessions} 条会话`}</span>
        <div className="flex items-center gap-1">
          <ChatSessionMenu
            sessions={sessions}
            activeId={active?.id}
            disabled={noTopic || sending}
            entriesDisabled={sending}
            onChoose={(sessionId) => topic && setActiveQASession(topic.id, sessionId)}
          />
          <button
            type="button"
            data-chat-action="new-session"
            disabled={noTopic || sending}
            onClick={() => topic && createQASession(topic.id)}
            className="flex items-center gap-1 rounded-lg px-2 py-1 text-xs text-slate-600 hover:bg-slate-100 disabled:cursor-not-allowed disabled:opacity-50"
          >
            <Plus size={14} />
            新增对话
          </button>
        </div>
      </div>

      <div ref={scroller} className="flex min-h-0 flex-1 flex-col gap-3 overflow-y-auto px-4 py-3">
        {noTopic && (
          <div className="py-10 text-center text-sm text-slate-400">请先选择一个主题后再提问</div>
        )}
        {topic && busyAudio.includes(topic.audioStatus) && (
          <Notice>音频正在处理中，当前对话暂时无法获取最新的视频上下文。</Notice>
        )}
        {outlineGenerating && (
          <Notice>
            大纲正在深度生成中，当前对话不会包含长视频的上下文，AI 回答可能与视频无关。
          </Notice>
        )}
        {topic && active && messages.length === 0 && (
          <div className="py-10 text-center text-sm text-slate-400">
            还没有问答记录，先问一个问题试试
          </div>
        )}
        {messages.map((message) => (
          <ChatMessageBubble key={message.id} message={message} />
        ))}
      </div>

      <ChatComposer
        disabled={noTopic}
        sending={sending}
        input={input}
        onInput={setInput}
        onSend={send}
        onStop={stop}
        attachment={attachment}
        onAttachment={setAttachment}
        level={level}
        onLevel={setLevel}
        openConversation={outlineGenerating}
      />
    </div>
  )
}
