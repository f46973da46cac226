import { describe, expect, it } from 'vitest'
import { storageFailureCause } from './storageFailure'

describe('storageFailureCause', () => {
  it.each([
    ['storage write failed: database is locked', 'busy'],
    ['storage read failed: database is locked', 'busy'],
    ['storage write failed: database table is locked', 'busy'],
    [
      'storage write refused: the lecture does not read (storage read failed: database is locked)',
      'busy',
    ],
    ['storage write failed: No space left on device', 'full'],
    ['storage write failed: database or disk is full', 'full'],
    ['storage write failed: disk full', 'full'],
    ["Failed to execute 'setItem' on 'Storage': exceeded the quota.", 'full'],
    ['storage read failed: database disk image is malformed', 'damaged'],
    [
      'storage write refused: the lecture does not read (storage read failed: the stored value is damaged)',
      'damaged',
    ],
    ['storage open failed: file is not a database', 'damaged'],
    ['storage write failed: the disk did not answer in time', 'other'],
    ['storage write failed: disk I/O error', 'other'],
    ['', 'other'],
  ])('reads %j as %s', (failure, cause) => {
    expect(storageFailureCause(failure)).toBe(cause)
  })
})
