// What jsdom lacks and every web view has, for the page's unit tests. jsdom lays nothing out, so
// an observer of sizes never has anything to report; the UI kit's text areas only need it to exist.
globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
}
