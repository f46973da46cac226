// Test page for the browser end-to-end test: the transcription modules as the page builds them,
// driven through `window.orvantaTranscription` on files given to the file input (disk-backed
// Files, as the picker gives them).
import { resumeAsrTask, transcribeAudio } from '../../web/transcription/asrRun'
import { extractAudio } from '../../web/transcription/ffmpeg'

function fileAt(index: number): File {
  const input = document.getElementById('lectures') as HTMLInputElement
  const file = input.files?.[index]
  if (!file) throw new Error(`no file ${index} in the input`)
  return file
}

function base64(bytes: Uint8Array): string {
  let text = ''
  for (let i = 0; i < bytes.length; i += 0x8000) {
    text += String.fromCharCode(...bytes.subarray(i, i + 0x8000))
  }
  return btoa(text)
}

async function extract(index: number) {
  const progress: number[] = []
  try {
    const audio = await extractAudio(fileAt(index), (ratio) => progress.push(ratio))
    return {
      ok: true as const,
      type: audio.type,
      mp3: base64(new Uint8Array(await audio.arrayBuffer())),
      progress,
    }
  } catch (error) {
    return {
      ok: false as const,
      error: error instanceof Error ? error.message : String(error),
      progress,
    }
  }
}

async function transcribe(index: number) {
  const events: string[] = []
  const audio = await extractAudio(fileAt(index))
  const result = await transcribeAudio(audio, {
    onStageChange: (stage) => events.push(`stage:${stage}`),
    onTaskCreated: (task) => events.push(`task:${task.requestId}:${task.logId}`),
  })
  return { result, events, mp3: base64(new Uint8Array(await audio.arrayBuffer())) }
}

const api = { extract, transcribe, resume: resumeAsrTask }

declare global {
  interface Window {
    orvantaTranscription: typeof api
  }
}

window.orvantaTranscription = api
document.body.dataset.ready = 'true'
