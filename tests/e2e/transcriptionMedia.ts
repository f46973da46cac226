// Test lectures made on the spot: speech from espeak-ng, mixed with sox, encoded with ffmpeg.
import { execFileSync } from 'node:child_process'
import { join } from 'node:path'

function run(command: string, args: string[]): string {
  return execFileSync(command, args, { stdio: ['ignore', 'pipe', 'pipe'], encoding: 'utf8' })
}

const ffmpeg = (args: string[]) =>
  run('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args])

export interface Lecture {
  path: string
  name: string
  /** Seconds of audio in the file. */
  duration: number
}

/** Speech of `text`, at 44.1 kHz stereo with a quiet room tone under it, as WAV. */
export function speech(dir: string, name: string, text: string, voice = 'en-us'): string {
  const raw = join(dir, `${name}.raw.wav`)
  const mixed = join(dir, `${name}.wav`)
  run('espeak-ng', ['-v', voice, '-s', '150', '-w', raw, text])
  run('sox', [raw, '-r', '44100', '-c', '2', mixed, 'pad', '0.3', '0.3', 'gain', '-1'])
  return mixed
}

export function probe(path: string): {
  codec: string
  sampleRate: number
  channels: number
  duration: number
} {
  const out = JSON.parse(
    run('ffprobe', [
      '-v',
      'error',
      '-select_streams',
      'a:0',
      '-show_entries',
      'stream=codec_name,sample_rate,channels:format=duration',
      '-of',
      'json',
      path,
    ]),
  ) as {
    streams: { codec_name: string; sample_rate: string; channels: number }[]
    format: { duration: string }
  }
  const stream = out.streams[0]
  return {
    codec: stream?.codec_name ?? '',
    sampleRate: Number(stream?.sample_rate ?? 0),
    channels: stream?.channels ?? 0,
    duration: Number(out.format.duration),
  }
}

const video = ['-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=15']

/** The same speech as mp4 (H.264 + AAC), mkv (H.264 + Opus) and mp3, and a video without audio. */
export function makeLectures(dir: string, wav: string, stem: string) {
  const duration = probe(wav).duration
  const out = (ext: string): Lecture => ({
    path: join(dir, `${stem}.${ext}`),
    name: `${stem}.${ext}`,
    duration,
  })
  const mp4 = out('mp4')
  ffmpeg([
    ...video,
    '-i',
    wav,
    '-shortest',
    '-c:v',
    'libx264',
    '-pix_fmt',
    'yuv420p',
    '-c:a',
    'aac',
    '-b:a',
    '96k',
    mp4.path,
  ])
  const mkv = out('mkv')
  ffmpeg([
    ...video,
    '-i',
    wav,
    '-shortest',
    '-c:v',
    'libx264',
    '-pix_fmt',
    'yuv420p',
    '-c:a',
    'libopus',
    mkv.path,
  ])
  const mp3 = out('mp3')
  ffmpeg(['-i', wav, '-c:a', 'libmp3lame', '-b:a', '128k', mp3.path])
  const silent: Lecture = {
    path: join(dir, `${stem}-silent.mp4`),
    name: `${stem}-silent.mp4`,
    duration: 0,
  }
  ffmpeg([...video, '-t', '3', '-an', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', silent.path])
  return { mp4, mkv, mp3, silent }
}

/** An mp4 lecture of `seconds` seconds: small video, the speech repeated under it. */
export function loopedLecture(dir: string, wav: string, seconds: number, stem: string): Lecture {
  const lecture: Lecture = {
    path: join(dir, `${stem}.mp4`),
    name: `${stem}.mp4`,
    duration: seconds,
  }
  ffmpeg([
    ...['-f', 'lavfi', '-i', `testsrc=size=320x240:rate=5:duration=${seconds}`],
    ...['-stream_loop', '-1', '-i', wav, '-t', String(seconds)],
    ...['-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p'],
    ...['-c:a', 'aac', '-b:a', '64k', '-shortest', lecture.path],
  ])
  return lecture
}
