// Set up before each end-to-end file: a display of its own, and a failed case names the waits
// that were open when it ran out of time (its own clean-up may end them before it is reported).
import { afterEach, beforeEach } from 'vitest'
import './display'
import { openWaits } from './wait'

let atTimeout: string[] = []
let watch: ReturnType<typeof setTimeout> | undefined
let began = 0

// Only the case's own waits: one a case before it left hanging is not this one's.
beforeEach(({ task }) => {
  atTimeout = []
  began = Date.now()
  watch = setTimeout(() => (atTimeout = openWaits(began)), Math.max(0, task.timeout - 1000))
})

afterEach(({ task }) => {
  clearTimeout(watch)
  const still = atTimeout.length > 0 ? atTimeout : openWaits(began)
  if (task.result?.state === 'fail' && still.length > 0)
    throw new Error(`still waiting for:\n  ${still.join('\n  ')}`)
})
