import { StrictMode } from 'react'
import { createRoot } from 'react-dom/client'
import { App } from './App'
import { UiKitProvider } from './shell/UiKitProvider'
import './styles/index.css'

const container = document.getElementById('root')
if (!container) throw new Error('missing #root')
createRoot(container).render(
  <StrictMode>
    <UiKitProvider>
      <App />
    </UiKitProvider>
  </StrictMode>,
)
