// First: React's scheduler picks its task queue as it loads.
import './common/pageTasks'
import { StrictMode } from 'react'
import { createRoot } from 'react-dom/client'
import { App } from './App'
import { ErrorBoundary } from './common/ErrorBoundary'
import { UiKitProvider } from './shell/UiKitProvider'
// The player kit loads after the first paint, its stylesheet with the page's: ours comes after
// it and wins where its rules on the kit's control bar weigh the same.
import 'plyr/dist/plyr.css'
import './styles/index.css'

const container = document.getElementById('root')
if (!container) throw new Error('missing #root')
createRoot(container).render(
  <StrictMode>
    {/* Around everything: a fault anywhere shows the card with "重试", never a blank window. */}
    <ErrorBoundary>
      <UiKitProvider>
        <App />
      </UiKitProvider>
    </ErrorBoundary>
  </StrictMode>,
)
