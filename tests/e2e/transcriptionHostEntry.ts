// What the real-host scenarios and the extraction benchmark run inside the host's page, beside
// the bundled application: the page's own transcription modules, as the application uses them.
export { extractAudio } from '../../web/transcription/ffmpeg'
export { resumeAsrTask } from '../../web/transcription/asrRun'
