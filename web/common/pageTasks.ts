// React's scheduler queues its work (every render that is not synchronous, every effect pass)
// with `setImmediate` where there is one, else with a message on a MessageChannel. WebKitGTK
// carries every MessagePort message through its network process and back, which under load
// takes milliseconds a message and grows with the ports the page has made. A message the window
// posts to itself stays on the page's own thread; this gives the scheduler that, so it must run
// before React is loaded (the first import of the page's entry).

type Task = () => void

const marker = `orvanta-task:${Math.random().toString(36).slice(2)}`
const tasks = new Map<number, Task>()
let lastId = 0

function runNext(event: MessageEvent) {
  // Only the window's own messages (jsdom leaves their source empty) carry the marker.
  if (event.data !== marker || (event.source !== window && event.source !== null)) return
  event.stopImmediatePropagation()
  // One task a message, so that a task that throws never holds up the ones after it.
  const next = tasks.entries().next()
  if (next.done) return
  const [id, task] = next.value
  tasks.delete(id)
  task()
}

/** Runs `task` in a task of its own after the ones already queued, as `setImmediate` does. */
export function queueTask(task: Task): number {
  if (lastId === 0) window.addEventListener('message', runNext)
  lastId += 1
  tasks.set(lastId, task)
  window.postMessage(marker, '*')
  return lastId
}

/** Drops a queued task that has not run yet. */
export function dropTask(id: number) {
  tasks.delete(id)
}

// The scheduler looks for these by name.
const scope = globalThis as { setImmediate?: unknown; clearImmediate?: unknown }
if (typeof window !== 'undefined' && typeof scope.setImmediate !== 'function') {
  scope.setImmediate = queueTask
  scope.clearImmediate = dropTask
}
