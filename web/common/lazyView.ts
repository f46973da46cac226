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

/**
 * Settles once the page's first frame is on screen: the next frame has begun, and a task queued
 * from it runs after it.
 */
export function afterFirstPaint(): Promise<void> {
  firstPaint ??= new Promise((resolve) =>
    requestAnimationFrame(() =>
      requestAnimationFrame(() =>
        setTimeout(() => {
          painted = true
          resolve()
        }),
      ),
    ),
  )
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
