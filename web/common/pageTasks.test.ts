import { describe, expect, it } from 'vitest'
import { dropTask, queueTask } from './pageTasks'

const drained = () => new Promise<void>((resolve) => queueTask(resolve))

describe('queueTask', () => {
  it('runs tasks in their order, each once, past one that throws and one dropped', async () => {
    const ran: string[] = []
    const thrown: unknown[] = []
    const onError = (event: ErrorEvent) => {
      thrown.push(event.error)
      event.preventDefault()
    }
    window.addEventListener('error', onError)
    queueTask(() => ran.push('a'))
    queueTask(() => {
      throw new Error('boom')
    })
    const dropped = queueTask(() => ran.push('dropped'))
    queueTask(() => ran.push('b'))
    dropTask(dropped)
    await drained()
    window.removeEventListener('error', onError)
    expect(ran).toEqual(['a', 'b'])
    expect(thrown).toHaveLength(1)
  })
})
