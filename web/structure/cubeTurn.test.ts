import { describe, expect, it } from 'vitest'
import { type StructureFace, turnCube } from './cubeTurn'

function turns(faces: StructureFace[], start = 0): number[] {
  const angles: number[] = []
  let angle = start
  for (const face of faces) {
    angle = turnCube(angle, face)
    angles.push(angle)
  }
  return angles
}

describe('turnCube', () => {
  it.each<[string, StructureFace[], number[], number]>([
    ['slides, mind map, outline: −120° each', ['ppt', 'mindmap', 'outline'], [-120, -240, -360], 0],
    ['the selected face again: no turn', ['outline', 'ppt', 'ppt'], [0, -120, -120], 0],
    ['outline straight to the mind map', ['mindmap'], [120], 0],
    // The shorter way is −120°, whatever the older list of edge cases said.
    ['mind map back to the outline', ['outline'], [0], 120],
    ['far round, still the shorter way', ['ppt', 'outline'], [-480, -360], -360],
    ['a long way up', ['mindmap', 'ppt'], [840, 960], 720],
  ])('%s', (_, faces, expected, start) => {
    expect(turns(faces, start)).toEqual(expected)
  })

  it('keeps every turn within half a revolution and every face at its angle', () => {
    const faces: StructureFace[] = ['ppt', 'mindmap', 'outline', 'mindmap', 'ppt', 'outline']
    const target = { outline: 0, ppt: 240, mindmap: 120 }
    let angle = 0
    for (let i = 0; i < 60; i++) {
      const face = faces[i % faces.length]!
      const next = turnCube(angle, face)
      expect(Math.abs(next - angle)).toBeLessThanOrEqual(180)
      expect(((next % 360) + 360) % 360).toBe(target[face])
      angle = next
    }
  })
})
