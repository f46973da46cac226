import { afterEach, describe, expect, it, vi } from 'vitest'
import { repairLateMember, repairLibrary } from './topicRepair'

const newId = () => 'new-id'
const message = { id: 'm', role: 'user', content: '问', format: 'plain', status: 'done' }
const session = {
  id: 's',
  title: '2025-03-14 09:05',
  messages: [message],
  createdAt: 1,
  updatedAt: 2,
}
const topic = {
  id: 't',
  title: '第一讲',
  createdAt: 1,
  updatedAt: 2,
  videoDuration: 5400,
  playbackRate: 1.5,
  lastPlaybackTime: 30,
  videoFileId: 'video:t',
  audioStatus: 'done',
  audioExtractProgress: 1,
  asrDebug: { startedAt: 1, stage: 'done', errorMessage: '超时' },
  transcripts: [{ id: 'a', startTime: 0, endTime: 1.5, text: '你好' }],
  outline: '[]',
  outlineStatus: 'done',
  outlineError: null,
  mindmap: { nodes: [], edges: [] },
  enhanceStatus: 'idle',
  enhanceProgress: 0,
  notes: '<p>笔记</p>',
  qaList: [message],
  qaSessions: [session],
  activeQASessionId: 's',
}

const repairOne = (patch: Record<string, unknown>) =>
  repairLibrary({ topics: [{ ...topic, ...patch }], activeTopicId: 't' }, newId)

afterEach(() => {
  vi.restoreAllMocks()
})

describe('repairLibrary', () => {
  it('keeps a sound library as it is, the same objects, and calls it undamaged', () => {
    const state = { topics: [topic, { id: 'bare' }], activeTopicId: 't' }
    const repaired = repairLibrary(state, newId)
    expect(repaired.damaged).toBe(false)
    expect(repaired.topics[0]).toBe(topic)
    expect(repaired.topics[1]).toEqual({ id: 'bare' })
  })

  it.each([
    ['a title that is an object', { title: { zh: '第一讲' } }, { title: '' }],
    ['a title that is a number', { title: 7 }, { title: '' }],
    [
      'times that are text',
      { createdAt: '1', updatedAt: null },
      { createdAt: 1e12, updatedAt: 1e12 },
    ],
    [
      'playback numbers that are not numbers',
      { videoDuration: 'x', playbackRate: null, lastPlaybackTime: NaN },
      { videoDuration: 0, playbackRate: 1, lastPlaybackTime: 0 },
    ],
    ['an audio status that is a number', { audioStatus: 3 }, { audioStatus: undefined }],
    [
      'a progress that is text',
      { audioExtractProgress: '50%' },
      { audioExtractProgress: undefined },
    ],
    ['a job id that is a number', { asrTaskRequestId: 9 }, { asrTaskRequestId: undefined }],
    ['diagnostics that are a list', { asrDebug: [] }, { asrDebug: null }],
    [
      'an error message that is an object',
      { asrDebug: { startedAt: 1, stage: 'asr_error', errorMessage: {} } },
      { asrDebug: { startedAt: 1, stage: 'asr_error' } },
    ],
    ['segments that are an object', { transcripts: {} }, { transcripts: [] }],
    [
      'segments that are not records, or have wrong-typed fields',
      { transcripts: [null, 'x', { id: 4, startTime: '0', endTime: 2, text: ['a'] }] },
      { transcripts: [{ id: '', startTime: 0, endTime: 2, text: '' }] },
    ],
    ['an outline that is a list', { outline: [] }, { outline: '' }],
    [
      'statuses that are not text',
      { outlineStatus: 1, outlineError: 2, enhanceStatus: {}, mindmapStatus: true },
      {
        outlineStatus: 'idle',
        outlineError: null,
        enhanceStatus: 'idle',
        mindmapStatus: undefined,
      },
    ],
    ['a mind map without edges', { mindmap: { nodes: [] } }, { mindmap: { nodes: [], edges: [] } }],
    ['a progress that is text', { enhanceProgress: 'x' }, { enhanceProgress: null }],
    ['notes that are a number', { notes: 5 }, { notes: null }],
    ['a video key that is an object', { videoFileId: {} }, { videoFileId: undefined }],
    [
      'chat lists with entries that are not messages',
      { qaList: [message, 1], qaSessions: [session, null, { ...session, messages: 'x' }] },
      { qaList: [message], qaSessions: [session, { ...session, messages: [] }] },
    ],
    [
      'a message whose content is an object',
      { qaSessions: [{ ...session, messages: [{ ...message, content: {} }] }] },
      { qaSessions: [{ ...session, messages: [{ ...message, content: '' }] }] },
    ],
    [
      'an active session id that is a number',
      { activeQASessionId: 1 },
      { activeQASessionId: undefined },
    ],
  ])('gives %s its default', (_case, damage, repaired) => {
    vi.spyOn(Date, 'now').mockReturnValue(1e12)
    const result = repairOne(damage)
    expect(result.damaged).toBe(true)
    const expected: Record<string, unknown> = { ...topic, ...repaired }
    for (const key of Object.keys(expected)) if (expected[key] === undefined) delete expected[key]
    expect(result.topics).toEqual([expected])
  })

  it.each([
    ['not an array', { topics: 'x', activeTopicId: 't' }, [], 't'],
    ['absent', { activeTopicId: 7 }, [], null],
    [
      'a list with entries that are not records',
      { topics: [null, 1, 'x', [], topic] },
      [topic],
      null,
    ],
  ])('drops what is not a topic when the topic list is %s', (_case, state, topics, active) => {
    const result = repairLibrary(state, newId)
    expect(result).toEqual({ topics, activeTopicId: active, damaged: true })
  })

  it('gives a topic without an id, or with a taken one, a new id; the second keeps no video key', () => {
    const ids = ['id-1', 'id-2']
    const result = repairLibrary(
      { topics: [topic, { ...topic, title: '副本' }, { title: '无 id' }] },
      () => ids.shift() ?? 'spare',
    )
    const copy: Record<string, unknown> = { ...topic, title: '副本', id: 'id-1' }
    delete copy.videoFileId
    expect(result.topics).toEqual([topic, copy, { title: '无 id', id: 'id-2' }])
    expect(result.damaged).toBe(true)
  })

  it.each([
    ['nothing stored', undefined, false],
    ['a null state', null, false],
    ['a state that is a list', [topic], true],
    ['a state that is text', 'x', true],
  ])('starts empty from %s', (_case, state, damaged) => {
    expect(repairLibrary(state, newId)).toEqual({ topics: [], activeTopicId: null, damaged })
  })
})

describe('repairLateMember', () => {
  const segment = topic.transcripts[0]
  it.each<[string, string, unknown, boolean, { kept: boolean; value?: unknown; damaged: boolean }]>(
    [
      [
        'a sound transcript',
        'transcripts',
        topic.transcripts,
        false,
        { kept: true, value: topic.transcripts, damaged: false },
      ],
      [
        'a transcript with a bad segment',
        'transcripts',
        [segment, { ...segment, text: 3 }, 'x'],
        false,
        { kept: true, value: [segment, { ...segment, text: '' }], damaged: true },
      ],
      [
        'a transcript that did not parse',
        'transcripts',
        undefined,
        true,
        { kept: true, value: [], damaged: true },
      ],
      [
        'a mind map without edges',
        'mindmap',
        { nodes: [] },
        false,
        { kept: true, value: { nodes: [], edges: [] }, damaged: true },
      ],
      [
        'chunks that did not parse',
        'transcriptChunks',
        undefined,
        true,
        { kept: false, damaged: true },
      ],
      ['a sound outline', 'outline', '[]', false, { kept: true, value: '[]', damaged: false }],
    ],
  )('repairs %s as at load', (_case, key, value, unreadable, expected) => {
    expect(repairLateMember(key, value, unreadable)).toMatchObject(expected)
  })
})
