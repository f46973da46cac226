import { describe, expect, it } from 'vitest'
import { hexToRgb, isHexDraft, rgbaToHex } from './colors'

describe('hexToRgb', () => {
  it.each([
    ['#1E90FF', { r: 30, g: 144, b: 255 }],
    ['1e90ff', { r: 30, g: 144, b: 255 }],
    ['#000000', { r: 0, g: 0, b: 0 }],
    ['#fff', null],
    ['#1e90ff80', null],
    ['##1e90ff', null],
    ['#1e90fg', null],
  ])('%s gives %j', (hex, rgb) => {
    expect(hexToRgb(hex)).toEqual(rgb)
  })
})

describe('rgbaToHex', () => {
  it.each([
    [30, 144, 255, 1, '#1e90ff'],
    [30, 144, 255, 0.5, '#1e90ff80'],
    [30, 144, 255, 0.1, '#1e90ff1a'],
    [30, 144, 255, 0, '#1e90ff00'],
    [0.4, 15.6, 254.5, 1, '#0010ff'],
  ])('(%d, %d, %d, %d) gives %s', (r, g, b, alpha, hex) => {
    expect(rgbaToHex(r, g, b, alpha)).toBe(hex)
  })
})

describe('isHexDraft', () => {
  it.each([
    ['#', true],
    ['#12', true],
    ['#1E90fF', true],
    ['12', false],
    ['#1234567', false],
    ['#12g', false],
    ['', false],
  ])('%j → %s', (text, accepted) => {
    expect(isHexDraft(text)).toBe(accepted)
  })
})
