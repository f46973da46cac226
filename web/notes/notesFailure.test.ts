import { describe, expect, it } from 'vitest'
import { notesFailureText, notesFailureTexts } from './notesFailure'

describe('notesFailureText', () => {
  it.each([
    ['storage write failed: database is locked', notesFailureTexts.busy],
    [
      'storage write refused: the lecture does not read (storage read failed: database is locked)',
      notesFailureTexts.busy,
    ],
    ['storage write failed: No space left on device', notesFailureTexts.full],
    ["Failed to execute 'setItem' on 'Storage': exceeded the quota.", notesFailureTexts.full],
    [
      'storage write refused: the lecture does not read (storage read failed: database disk image is malformed)',
      notesFailureTexts.damaged,
    ],
    ['storage write failed: the disk did not answer in time', notesFailureTexts.other],
  ])('says of %j what its cause is', (failure, text) => {
    expect(notesFailureText(failure)).toBe(text)
  })

  it('sends the student to free space for a full disk only', () => {
    const spaceTexts = Object.entries(notesFailureTexts).filter(([, text]) =>
      text.includes('存储空间'),
    )
    expect(spaceTexts.map(([cause]) => cause)).toEqual(['full'])
  })
})
