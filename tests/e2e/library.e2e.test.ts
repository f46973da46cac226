// Libraries as students have them, in the real host: damaged stored libraries still open, and a
// fault while drawing shows the error card instead of a blank window.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { HostSession } from './harness/host'
import { readLibrary, seedLibraryEntries } from './harness/storedLibrary'
import { readStored, storeAndReload, waitFor } from './transcriptionHostPage'

const KEY = 'orvanta-topic-storage'
let host: HostSession

const rowTitles = () =>
  host.session.execute<string[]>(
    `return [...document.querySelectorAll('[data-sidebar] [data-topic-id]')].map((row) =>
       row.querySelector('.truncate')?.textContent ?? '')`,
  )

const errorCard = () =>
  host.session.execute<string | null>(
    'return document.querySelector("[role=alert]")?.textContent ?? null',
  )

// The copy is named by the time of the load; the page's clock bounds it.
const damagedCopy = (from: number, to: number) =>
  host.session.execute<string | null>(
    `const storage = window.__ORVANTA_STORAGE__ ?? localStorage
     for (let t = arguments[0]; t <= arguments[1]; t++) {
       const text = storage.getItem('orvanta-topic-storage-damaged-' + t)
       if (text !== null) return text
     }
     return null`,
    from,
    to,
  )

const pageNow = () => host.session.execute<number>('return Date.now()')

beforeAll(async () => {
  host = await HostSession.start()
})

afterAll(async () => {
  await host?.stop()
})

const good = {
  id: 'good',
  title: '第二讲 特征值',
  createdAt: 1,
  updatedAt: 1,
  audioStatus: 'done',
  transcripts: [],
  outlineStatus: 'done',
  mindmapStatus: 'done',
}

describe('a damaged library in the real host', () => {
  it.each([
    ['topics that are not an array', { topics: { good }, activeTopicId: null }, []],
    [
      'a topic whose title is an object',
      { topics: [{ ...good, id: 'bad', title: { zh: '第一讲' } }, good], activeTopicId: 'bad' },
      ['', '第二讲 特征值'],
    ],
    [
      'entries that are not topics',
      { topics: [null, 3, '第三讲', good], activeTopicId: null },
      ['第二讲 特征值'],
    ],
  ])('opens with %s, its good topics shown and its text kept', async (_case, state, titles) => {
    const record = { state, version: 6 }
    const before = await pageNow()
    await storeAndReload(host, KEY, record)
    await waitFor('the sidebar', () =>
      host.session.execute<boolean>('return !!document.querySelector("[data-sidebar]")'),
    )
    expect(await rowTitles()).toEqual(titles)
    expect(await errorCard()).toBeNull()
    expect(await damagedCopy(before, await pageNow())).toBe(JSON.stringify(record))
    const stored = await readStored<{ state: { topics: { title: unknown }[] } }>(host, KEY)
    expect(stored?.state.topics.map((t) => t.title)).toEqual(titles)
  })

  it('opens with an entry that does not parse, the others shown and the whole text kept', async () => {
    const before = '{"state":{"topics":'
    const after = ',"activeTopicId":null},"version":6}'
    const broken = '{"id":"bad","title":"第一'
    const start = await pageNow()
    await seedLibraryEntries(host, {
      before,
      after,
      entries: [
        ['bad', broken],
        ['good', JSON.stringify(good)],
      ],
    })
    await host.session.refresh()
    await host.waitForPage()
    await waitFor('the row', async () => (await rowTitles()).length === 1)
    expect(await rowTitles()).toEqual(['第二讲 特征值'])
    expect(await damagedCopy(start, await pageNow())).toBe(
      `${before}[${broken},${JSON.stringify(good)}]${after}`,
    )
    const stored = await readLibrary<{ state: { topics: { id: string }[] } }>(host)
    expect(stored?.state.topics.map((t) => t.id)).toEqual(['good'])
  })

  it('shows the error card when drawing fails, and draws again on "重试"', async () => {
    await storeAndReload(host, KEY, { state: { topics: [good], activeTopicId: null }, version: 6 })
    await waitFor('the row', async () => (await rowTitles()).length === 1)
    // Nodes React still counts as its own vanish: collapsing the sidebar must remove them (it
    // draws each row anew, inside its tooltip).
    await host.session.execute(
      `document.querySelectorAll('[data-sidebar] [data-topic-id]').forEach((row) => row.remove())
       document.querySelector('button[aria-label="收起侧边栏"]').click()`,
    )
    const card = await waitFor('the error card', errorCard)
    expect(card).toContain('组件渲染出现异常')
    await host.session.execute(
      `[...document.querySelectorAll('[role=alert] button')].find((b) => b.textContent === '重试').click()`,
    )
    await waitFor('the sidebar again', async () => (await errorCard()) === null)
    expect(
      await host.session.execute<boolean>('return !!document.querySelector("[data-sidebar]")'),
    ).toBe(true)
  })
})
