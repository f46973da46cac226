// Test page for the chat in Chromium: the chat's views with the program stylesheet, as the page
// builds them, driven through `window.orvantaChat`.
import type { ReactNode } from 'react'
import { createRoot } from 'react-dom/client'
import {
  AnswerMarkdownView,
  type AnswerMarkdownViewProps,
} from '../../../web/chat/AnswerMarkdownView'
import { QAChatView } from '../../../web/chat/QAChatView'
import { UiKitProvider } from '../../../web/shell/UiKitProvider'
import { useModelSettingsStore, type ModelSettings } from '../../../web/store/settings'
import { useTopicStore } from '../../../web/store/topicStore'
import type { Topic } from '../../../web/store/types'
import '../../../web/styles/index.css'

const root = createRoot(document.getElementById('root')!)
const show = (view: ReactNode) => root.render(<UiKitProvider>{view}</UiKitProvider>)

const api = {
  /** Draws one answer in place of whatever the page showed. */
  showAnswer: (props: AnswerMarkdownViewProps) => show(<AnswerMarkdownView {...props} />),
  /** Opens the chat on `topics`, the first one active, with the given model settings. */
  showChat(topics: readonly Topic[], settings: Partial<ModelSettings>) {
    useModelSettingsStore.getState().updateSettings(settings)
    useTopicStore.setState({ topics: [...topics], activeTopicId: topics[0]?.id ?? null })
    show(
      <div style={{ height: 860 }}>
        <QAChatView />
      </div>,
    )
  },
  topics: () => useTopicStore.getState().topics,
}

declare global {
  interface Window {
    orvantaChat: typeof api
  }
}

window.orvantaChat = api
document.body.dataset.ready = 'true'
