import { describe, expect, it } from 'vitest'
import { fileNameFromPath, mimeTypeFromPath, titleFromFileName } from './mediaFile'

describe('mimeTypeFromPath', () => {
  it.each([
    ['/home/u/lecture.final.mp4', 'video/mp4'],
    ['/home/u/LECTURE.MP4', 'video/mp4'],
    ['C:\\videos\\talk.WebM', 'video/webm'],
    ['/a/clip.ogg', 'video/ogg'],
    ['/a/voice.mp3', 'audio/mpeg'],
    ['/a/voice.wav', 'audio/wav'],
    ['/a/voice.m4a', 'audio/mp4'],
    ['/a/.mp4', 'video/mp4'],
    ['/a/lecture.mkv', 'application/octet-stream'],
    ['/a/lecture.mov', 'application/octet-stream'],
    ['/a/notes.txt', 'application/octet-stream'],
    ['/a/mp4', 'application/octet-stream'],
    ['mp4', 'application/octet-stream'],
    ['/a.mp4/lecture', 'application/octet-stream'],
    ['/a/lecture.', 'application/octet-stream'],
  ])('maps %s to %s', (path, type) => {
    expect(mimeTypeFromPath(path)).toBe(type)
  })
})

describe('titleFromFileName', () => {
  it.each([
    ['lecture.final.mp4', 'lecture.final'],
    ['lecture', 'lecture'],
    ['.mp4', ''],
    ['第一讲 导论.MP4', '第一讲 导论'],
    ['lecture.', 'lecture.'],
    ['archive..mp4', 'archive.'],
  ])('titles %j as %j', (name, title) => {
    expect(titleFromFileName(name)).toBe(title)
  })
})

describe('fileNameFromPath', () => {
  it.each([
    ['/home/u/lecture one.mp4', 'lecture one.mp4'],
    ['C:\\Users\\u\\talk.mp4', 'talk.mp4'],
    ['/home/u/dir/', 'unknown_file'],
    ['', 'unknown_file'],
  ])('takes %j to %j', (path, name) => {
    expect(fileNameFromPath(path)).toBe(name)
  })
})
