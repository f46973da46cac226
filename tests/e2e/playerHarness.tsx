// Test page for the player in Chromium: the application as the page builds it (real kit, real
// stores, real media store), mounted on demand so a test can seed the library first, with its
// stores and a log of object URLs at hand through `window.orvantaPlayer`.
import { createRoot } from 'react-dom/client'
import { App } from '../../web/App'
import { UiKitProvider } from '../../web/shell/UiKitProvider'
import { useAppStore } from '../../web/store/appStore'
import { saveVideo } from '../../web/store/mediaStore'
import { useStorageHealth } from '../../web/store/storageHealth'
import { useTopicStore } from '../../web/store/topicStore'
import './playerHarness.css'

const urls: { url: string; created: number; revoked?: number }[] = []
const create = URL.createObjectURL.bind(URL)
const revoke = URL.revokeObjectURL.bind(URL)
URL.createObjectURL = (object) => {
  const url = create(object)
  urls.push({ url, created: performance.now() })
  return url
}
URL.revokeObjectURL = (url) => {
  const entry = urls.find((u) => u.url === url)
  if (entry) entry.revoked = performance.now()
  revoke(url)
}

function base64Blob(base64: string, type: string): Blob {
  return new Blob([Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))], { type })
}

const harness = {
  useAppStore,
  useTopicStore,
  useStorageHealth,
  urls,
  saveVideo: (key: string, base64: string) => saveVideo(key, base64Blob(base64, 'video/mp4')),
  mount: () =>
    createRoot(document.getElementById('root')!).render(
      <UiKitProvider>
        <App />
      </UiKitProvider>,
    ),
}

declare global {
  interface Window {
    orvantaPlayer: typeof harness
  }
}
window.orvantaPlayer = harness
