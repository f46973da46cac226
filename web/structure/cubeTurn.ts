/** The three faces of the structure cube. */
export type StructureFace = 'outline' | 'ppt' | 'mindmap'

const faceAngles: Record<StructureFace, number> = { outline: 0, ppt: -120, mindmap: 120 }

function wrap(degrees: number): number {
  if (degrees > 180) return degrees - 360
  if (degrees < -180) return degrees + 360
  return degrees
}

/**
 * The cube's next angle to bring `face` to the front: the shorter way from where it stands. The
 * angle accumulates and is never reduced, so the transition never spins the long way round.
 */
export function turnCube(angle: number, face: StructureFace): number {
  const current = wrap(angle % 360)
  return angle + wrap(faceAngles[face] - current)
}
