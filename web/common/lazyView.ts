import { type ComponentType, lazy, useEffect, useState } from 'react'

/**
 * A view whose code is fetched on its first render, or earlier through `preload` (which is safe
 * to call any number of times: the code loads once).
 */
export function lazyView<P extends object>(load: () => Promise<ComponentType<P>>) {
  let loading: Promise<{ default: ComponentType<P> }> | null = null
  const preload = () => (loading ??= load().then((component) => ({ default: component })))
  return { View: lazy(preload), preload }
}

let painted = false
let firstPaint: Promise<void> | null = null

// A fetch begun before the page's load event holds that event back, and the window's load with it.
const pageLoaded = () =>
  new Promise<void>((resolve) => {
    if (document.readyState === 'complete') resolve()
    else addEventListener('load', () => resolve(), { once: true })
  })

/**
 * Settles once the page's first frame is on screen and the page has loaded: the next frame has
 * begun, a task queued from it runs after it, and the load event has passed, so the code fetched
 * after the first paint never holds the load back.
 */
export function afterFirstPaint(): Promise<void> {
  firstPaint ??= new Promise<void>((resolve) =>
    requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(resolve))),
  )
    .then(pageLoaded)
    .then(() => {
      painted = true
    })
  return firstPaint
}

/**
 * False until the page's first frame is drawn. Views that frame does not show (hidden tabs) are
 * rendered only then, so that their code and their first render do not hold it back.
 */
export function useFirstPaintDone(): boolean {
  const [done, setDone] = useState(painted)
  useEffect(() => {
    if (done) return
    let live = true
    void afterFirstPaint().then(() => {
      if (live) setDone(true)
    })
    return () => {
      live = false
    }
  }, [done])
  return done
}

/**
 * Fetches these views' code once the first frame is drawn, so that opening one does not wait.
 * Pass a constant list. A failed fetch shows when the view renders (the error boundary).
 */
export function usePreloadAfterFirstPaint(preloads: readonly (() => Promise<unknown>)[]) {
  useEffect(() => {
    void afterFirstPaint().then(() => {
      for (const preload of preloads) preload().catch(() => undefined)
    })
  }, [preloads])
}

/** True from the first time `open` is true on: a dialog's code loads when it is first opened. */
export function useOpenedOnce(open: boolean): boolean {
  const [opened, setOpened] = useState(open)
  if (open && !opened) setOpened(true)
  return opened || open
}
