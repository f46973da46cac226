/** The pinned FFmpeg core of the build and the Subresource Integrity of its two files. */
declare const __FFMPEG_CORE__: {
  version: string
  coreIntegrity: string
  wasmIntegrity: string
}
