// Values that change several times a second and that only a few parts of a view follow: held
// outside React, so that a change renders just the parts that subscribed to it.

type Listener = () => void

/** The play position in seconds, as the player last reported it. */
export interface PlayPosition {
  get: () => number
  subscribe: (listener: Listener) => () => void
}

export interface PlayPositionSource extends PlayPosition {
  /** Tells every subscriber, unless the position is what it was. */
  set: (seconds: number) => void
}

export function createPlayPosition(initial = 0): PlayPositionSource {
  let seconds = initial
  const listeners = new Set<Listener>()
  return {
    get: () => seconds,
    set: (next) => {
      if (Object.is(next, seconds)) return
      seconds = next
      for (const listener of [...listeners]) listener()
    },
    subscribe: (listener) => {
      listeners.add(listener)
      return () => listeners.delete(listener)
    },
  }
}

/** Which row of a list is active (-1 for none); each row listens only to its own index. */
export interface ActiveRow {
  get: () => number
  /** Makes `index` the active row; tells the rows that changed state and returns whether any did. */
  set: (index: number) => boolean
  subscribeRow: (index: number, listener: Listener) => () => void
}

export function createActiveRow(): ActiveRow {
  let active = -1
  const rows = new Map<number, Set<Listener>>()
  const tell = (index: number) => {
    for (const listener of [...(rows.get(index) ?? [])]) listener()
  }
  return {
    get: () => active,
    set: (index) => {
      if (index === active) return false
      const previous = active
      active = index
      tell(previous)
      tell(index)
      return true
    },
    subscribeRow: (index, listener) => {
      let listeners = rows.get(index)
      if (!listeners) rows.set(index, (listeners = new Set()))
      listeners.add(listener)
      return () => {
        listeners.delete(listener)
        if (listeners.size === 0 && rows.get(index) === listeners) rows.delete(index)
      }
    },
  }
}
