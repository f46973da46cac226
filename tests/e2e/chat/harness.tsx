// Test page for the chat in Chromium: the chat's views with the program stylesheet, as the page
// builds them, driven through `window.orvantaChat`.
import { createRoot } from 'react-dom/client'
import {
  AnswerMarkdownView,
  type AnswerMarkdownViewProps,
} from '../../../web/chat/AnswerMarkdownView'
import { UiKitProvider } from '../../../web/shell/UiKitProvider'
import '../../../web/styles/index.css'

const root = createRoot(document.getElementById('root')!)

const api = {
  /** Draws one answer in place of whatever the page showed. */
  showAnswer(props: AnswerMarkdownViewProps) {
    root.render(
      <UiKitProvider>
        <AnswerMarkdownView {...props} />
      </UiKitProvider>,
    )
  },
}

declare global {
  interface Window {
    orvantaChat: typeof api
  }
}

window.orvantaChat = api
document.body.dataset.ready = 'true'
