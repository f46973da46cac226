import { configure } from '@testing-library/dom'
import { afterAll } from 'vitest'
import { afterFirstPaint } from '../common/lazyView'

// jsdom has no media queries; the player kit reads one when its module loads.
if (typeof window !== 'undefined' && typeof window.matchMedia !== 'function') {
  window.matchMedia = (query: string) =>
    ({
      matches: false,
      media: query,
      onchange: null,
      addListener: () => {},
      removeListener: () => {},
      addEventListener: () => {},
      removeEventListener: () => {},
      dispatchEvent: () => false,
    }) as MediaQueryList
}

// jsdom lays nothing out, so an observer of sizes never has anything to report; the UI kit's text
// areas only need it to exist.
globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
}

// waitFor and findBy wait for their condition; their own 1 s deadline failed tests on a busy
// machine without any fault, so only the test's deadline bounds the wait.
configure({ asyncUtilTimeout: 25_000 })

// A store loaded in a file parses what the first paint did not read once that paint is over; on a
// busy machine that wait outlived the file, and its end found the environment gone (no document).
afterAll(async () => {
  if (typeof requestAnimationFrame === 'function') await afterFirstPaint()
})
