// @vitest-environment node
// Node's own Blob and File: a jsdom Blob cannot pass through structured cloning.
import 'fake-indexeddb/auto'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { installMemoryStorage } from '../testing/testStorage'
import type { AsrDebug, Topic, TranscriptSegment } from '../store/types'
import type { AsrResult } from '../transcription/asrTypes'

vi.mock('../transcription/ffmpeg', () => ({ extractAudio: vi.fn() }))
vi.mock('../transcription/asrRun', () => ({ transcribeAudio: vi.fn() }))
vi.mock('../course/orchestration', () => ({ generateOutlineAndMindmap: vi.fn() }))

installMemoryStorage()
const { extractAudio } = await import('../transcription/ffmpeg')
const { transcribeAudio } = await import('../transcription/asrRun')
const { generateOutlineAndMindmap } = await import('../course/orchestration')
const { getAudio, getVideo } = await import('../store/mediaStore')
const { useTopicStore } = await import('../store/topicStore')
const { importMediaFile } = await import('./mediaImport')
const { topicBadge } = await import('../shell/statusBadge')
const { audioNotStoredMessage, mediaNotStored, videoNotStoredMessage } =
  await import('../store/mediaNotStored')
const { emptyTranscriptText } = await import('../player/transcriptStatus')

// The media store's put into `storeName` fails as a full disk makes it fail: WebKit aborts the
// transaction (the put rejects as AbortError), a browser that names the quota rejects the request.
function noRoomIn(storeName: 'videos' | 'audios', how: 'abort' | 'quota') {
  const put = IDBObjectStore.prototype.put
  vi.spyOn(IDBObjectStore.prototype, 'put').mockImplementation(function (
    this: IDBObjectStore,
    ...args: Parameters<IDBObjectStore['put']>
  ) {
    if (this.name !== storeName) return put.apply(this, args)
    if (how === 'quota')
      throw new DOMException('The quota has been exceeded.', 'QuotaExceededError')
    const request = put.apply(this, args)
    this.transaction.abort()
    return request
  })
}

const segments: TranscriptSegment[] = [
  { id: 's1', startTime: 0, endTime: 2.5, text: '同学们好' },
  { id: 's2', startTime: 2.5, endTime: 6, text: '今天讲矩阵的秩' },
]
const placeholder: TranscriptSegment[] = [{ id: 'p', startTime: 0, endTime: 1, text: '转写未成功' }]
const debug = (stage: AsrDebug['stage'], errorMessage?: string): AsrDebug => ({
  startedAt: 10,
  stage,
  endedAt: 20,
  ...(errorMessage ? { errorMessage } : {}),
})
const mp3 = new Blob([new Uint8Array([0xff, 0xfb, 1, 2])], { type: 'audio/mpeg' })
const lecture = () =>
  new File([new Uint8Array([0, 0, 0, 24, 0x66, 0x74])], 'lecture.final.mp4', { type: 'video/mp4' })

let patches: Partial<Topic>[]
let onRefused: ReturnType<typeof vi.fn<(message: string) => void>>

function recordPatches() {
  patches = []
  const update = useTopicStore.getState().updateTopic
  useTopicStore.setState({
    updateTopic: (id, patch) => {
      patches.push(patch)
      update(id, patch)
    },
  })
}

function onlyTopic(): Topic {
  const { topics } = useTopicStore.getState()
  expect(topics).toHaveLength(1)
  return topics[0] as Topic
}

function succeedExtraction() {
  vi.mocked(extractAudio).mockImplementation(async (_file, onProgress) => {
    onProgress?.(0.25)
    onProgress?.(1)
    return mp3
  })
}

beforeEach(() => {
  useTopicStore.setState({ topics: [], activeTopicId: null })
  recordPatches()
  onRefused = vi.fn()
  vi.mocked(generateOutlineAndMindmap).mockResolvedValue()
  vi.spyOn(console, 'error').mockImplementation(() => undefined)
})

afterEach(() => {
  vi.resetAllMocks()
  vi.restoreAllMocks()
})

describe('importMediaFile', () => {
  it('creates the topic, stores both blobs and writes every stage in order on success', async () => {
    succeedExtraction()
    vi.mocked(transcribeAudio).mockImplementation(async (_blob, options) => {
      options?.onStageChange?.('uploading')
      options?.onStageChange?.('transcribing')
      options?.onTaskCreated?.({ requestId: 'req-1', logId: 'log-1' })
      return {
        success: true,
        transcripts: segments,
        debug: debug('done'),
        task: { requestId: 'req-1', logId: 'log-1' },
      }
    })
    let generationEnded = false
    vi.mocked(generateOutlineAndMindmap).mockImplementation(async () => {
      await new Promise((resolve) => setTimeout(resolve, 20))
      generationEnded = true
    })

    await importMediaFile(lecture(), { onRefused })

    const topic = onlyTopic()
    const video = `video:${topic.id}`
    expect(generationEnded).toBe(true)
    expect(useTopicStore.getState().activeTopicId).toBe(topic.id)
    expect(patches).toEqual([
      { videoFileId: video },
      { audioExtractProgress: 0.25 },
      { audioExtractProgress: 1 },
      { audioStatus: 'uploading' },
      { audioStatus: 'transcribing' },
      { asrTaskRequestId: 'req-1', asrTaskLogId: 'log-1' },
      {
        audioStatus: 'done',
        audioExtractProgress: 1,
        transcripts: segments,
        asrDebug: debug('done'),
        asrTaskRequestId: undefined,
        asrTaskLogId: undefined,
      },
    ])
    expect(generateOutlineAndMindmap).toHaveBeenCalledExactlyOnceWith(topic.id, segments)
    expect(topic).toMatchObject({
      title: 'lecture.final',
      videoDuration: 0,
      playbackRate: 1,
      lastPlaybackTime: 0,
      outline: '',
      mindmap: { nodes: [], edges: [] },
      notes: null,
      qaList: [],
      outlineStatus: 'idle',
      outlineError: null,
      videoFileId: video,
    })
    expect(topic).not.toHaveProperty('asrTaskRequestId')
    expect(topic).not.toHaveProperty('asrTaskLogId')
    expect(extractAudio).toHaveBeenCalledWith(
      expect.objectContaining({ name: 'lecture.final.mp4' }),
      expect.any(Function),
    )
    expect(transcribeAudio).toHaveBeenCalledWith(mp3, expect.any(Object))
    expect((await getVideo(video))?.size).toBe(6)
    expect((await getAudio(`audio:${topic.id}`))?.type).toBe('audio/mpeg')
    expect(onRefused).not.toHaveBeenCalled()
  })

  it.each<[string, AsrResult, Topic['audioStatus'], string | undefined, string]>([
    [
      'an upload failure',
      {
        success: false,
        failedStage: 'upload',
        transcripts: placeholder,
        debug: debug('upload_error', 'TOS PUT failed: 403'),
      },
      'upload_error',
      undefined,
      '上传失败',
    ],
    [
      'a speech job that timed out',
      {
        success: false,
        failedStage: 'asr',
        transcripts: placeholder,
        debug: debug('asr_error', 'ASR 查询超时（5分钟）'),
        task: { requestId: 'req-9', logId: 'log-9' },
      },
      'error',
      'req-9',
      '转写超时（可刷新查询）',
    ],
    [
      'a submit the service refused',
      {
        success: false,
        failedStage: 'asr',
        transcripts: placeholder,
        debug: debug('asr_error', 'Submit failed: 45000001'),
      },
      'error',
      undefined,
      '处理失败',
    ],
    [
      'a finished job without any segment',
      { success: true, transcripts: [], debug: debug('done') },
      'done',
      undefined,
      '大纲/导图生成失败',
    ],
  ])(
    'stores the outcome of %s and skips generation',
    async (_case, result, audioStatus, requestId, label) => {
      succeedExtraction()
      vi.mocked(transcribeAudio).mockResolvedValue(result)

      await importMediaFile(lecture(), { onRefused })

      const topic = onlyTopic()
      expect(generateOutlineAndMindmap).not.toHaveBeenCalled()
      expect(topic.audioStatus).toBe(audioStatus)
      expect(topic.audioExtractProgress).toBe(1)
      expect(topic.transcripts).toEqual(result.transcripts)
      expect(topic.asrDebug).toEqual(result.debug)
      expect(topic.asrTaskRequestId).toBe(requestId)
      expect(topic.asrTaskLogId).toBe(requestId ? 'log-9' : undefined)
      expect(topic.outlineStatus).toBe('error')
      expect(topic.outlineError).toBe('转写未成功，无法生成大纲与导图')
      expect(patches.at(-1)).toEqual({
        outlineStatus: 'error',
        outlineError: '转写未成功，无法生成大纲与导图',
      })
      expect(topicBadge(topic).label).toBe(label)
      expect(await getVideo(`video:${topic.id}`)).not.toBeNull()
      expect(await getAudio(`audio:${topic.id}`)).not.toBeNull()
    },
  )

  it.each([
    [
      'an error with a message',
      new Error('FFmpeg core cannot mount files'),
      'FFmpeg core cannot mount files',
    ],
    ['an error without a message', new Error(''), '未知错误'],
    ['a host rejection text', 'read_file failed: 500', '未知错误'],
    ['a value that is no error', { code: 7 }, '未知错误'],
  ])(
    'writes the failure on the topic and reports it when extraction throws %s',
    async (_case, thrown, message) => {
      vi.mocked(extractAudio).mockRejectedValue(thrown)
      vi.spyOn(Date, 'now').mockReturnValue(1_700_000_000_000)
      const onFailed = vi.fn()

      await importMediaFile(lecture(), { onRefused, onFailed })

      expect(onFailed).toHaveBeenCalledExactlyOnceWith(message)
      const topic = onlyTopic()
      expect(patches.at(-1)).toEqual({
        audioStatus: 'error',
        asrDebug: {
          startedAt: 1_700_000_000_000,
          stage: 'asr_error',
          endedAt: 1_700_000_000_000,
          errorMessage: message,
        },
        outlineStatus: 'error',
        outlineError: message,
      })
      expect(topic.videoFileId).toBe(`video:${topic.id}`)
      expect(await getVideo(`video:${topic.id}`)).not.toBeNull()
      expect(await getAudio(`audio:${topic.id}`)).toBeNull()
      expect(transcribeAudio).not.toHaveBeenCalled()
      expect(generateOutlineAndMindmap).not.toHaveBeenCalled()
      expect(console.error).toHaveBeenCalledWith(
        'Failed to extract audio:',
        thrown,
        ...(thrown instanceof Error ? [thrown.message, thrown.stack] : []),
      )
    },
  )

  it.each([
    ['videos', 'abort', videoNotStoredMessage],
    ['videos', 'quota', videoNotStoredMessage],
    ['audios', 'abort', audioNotStoredMessage],
    ['audios', 'quota', audioNotStoredMessage],
  ] as const)(
    'says the disk is full when the %s store has no room (%s), and the lecture says so too',
    async (storeName, how, message) => {
      succeedExtraction()
      noRoomIn(storeName, how)
      const onFailed = vi.fn()

      await importMediaFile(lecture(), { onRefused, onFailed })

      expect(onFailed).toHaveBeenCalledExactlyOnceWith(message)
      const topic = onlyTopic()
      expect(topic.asrDebug?.errorMessage).toBe(message)
      // Nothing to transcribe again: the lecture asks for a new import, not a retranscription.
      expect(mediaNotStored(topic)).toBe(true)
      expect(emptyTranscriptText(topic)).toBe(message)
      expect(transcribeAudio).not.toHaveBeenCalled()
      expect(await getAudio(`audio:${topic.id}`)).toBeNull()
      if (storeName === 'videos') expect(topic.videoFileId).toBeUndefined()
    },
  )

  it('keeps another failure of the media store as it is', async () => {
    const put = vi.spyOn(IDBObjectStore.prototype, 'put')
    put.mockImplementation(() => {
      throw new DOMException('The object could not be cloned.', 'DataCloneError')
    })
    const onFailed = vi.fn()
    await importMediaFile(lecture(), { onRefused, onFailed })
    expect(onFailed).toHaveBeenCalledExactlyOnceWith('The object could not be cloned.')
    expect(mediaNotStored(onlyTopic())).toBe(false)
  })

  it.each([
    ['a text file', 'notes.txt', 'text/plain'],
    ['a file of unknown type', 'lecture.mkv', ''],
    ['a dropped file the host could not type', 'lecture.mov', 'application/octet-stream'],
  ])('refuses %s and creates nothing', async (_case, name, type) => {
    await importMediaFile(new File(['x'], name, { type }), { onRefused })

    expect(onRefused).toHaveBeenCalledExactlyOnceWith('仅支持导入视频或音频文件')
    expect(useTopicStore.getState().topics).toEqual([])
    expect(extractAudio).not.toHaveBeenCalled()
  })

  it('imports an audio file under the video key as the player source', async () => {
    succeedExtraction()
    vi.mocked(transcribeAudio).mockResolvedValue({
      success: true,
      transcripts: segments,
      debug: debug('done'),
    })
    const voice = new File([new Uint8Array([0xff, 0xfb, 9])], '录音.mp3', { type: 'audio/mpeg' })

    await importMediaFile(voice, { onRefused })

    const topic = onlyTopic()
    expect(topic.title).toBe('录音')
    expect(topic.videoFileId).toBe(`video:${topic.id}`)
    expect((await getVideo(`video:${topic.id}`))?.type).toBe('audio/mpeg')
  })

  it('removes the MP3 it stored when its topic was deleted while it ran', async () => {
    let release: (result: AsrResult) => void = () => undefined
    succeedExtraction()
    vi.mocked(transcribeAudio).mockImplementation(
      () => new Promise((resolve) => (release = resolve)),
    )

    const running = importMediaFile(lecture(), { onRefused })
    await vi.waitFor(() => expect(transcribeAudio).toHaveBeenCalled())
    const { id } = onlyTopic()
    expect(await getAudio(`audio:${id}`)).not.toBeNull()
    useTopicStore.getState().deleteTopic(id)
    release({ success: true, transcripts: segments, debug: debug('done') })
    await running

    expect(useTopicStore.getState().topics).toEqual([])
    expect(await getAudio(`audio:${id}`)).toBeNull()
    expect(await getVideo(`video:${id}`)).toBeNull()
  })

  it('keeps overlapping imports apart: each writes only its own topic', async () => {
    const releases: ((blob: Blob) => void)[] = []
    vi.mocked(extractAudio).mockImplementation(
      (_file, onProgress) =>
        new Promise((resolve) => {
          onProgress?.(releases.length === 0 ? 0.1 : 0.9)
          releases.push(resolve)
        }),
    )
    vi.mocked(transcribeAudio).mockResolvedValue({
      success: true,
      transcripts: segments,
      debug: debug('done'),
    })
    const second = new File(['b'], 'second.webm', { type: 'video/webm' })

    const first = importMediaFile(lecture(), { onRefused })
    const other = importMediaFile(second, { onRefused })
    await vi.waitFor(() => expect(releases).toHaveLength(2))
    const [newer, older] = useTopicStore.getState().topics as [Topic, Topic]
    expect([older.title, older.audioExtractProgress]).toEqual(['lecture.final', 0.1])
    expect([newer.title, newer.audioExtractProgress]).toEqual(['second', 0.9])
    for (const release of releases) release(mp3)
    await Promise.all([first, other])

    expect(generateOutlineAndMindmap).toHaveBeenCalledWith(older.id, segments)
    expect(generateOutlineAndMindmap).toHaveBeenCalledWith(newer.id, segments)
  })
})
