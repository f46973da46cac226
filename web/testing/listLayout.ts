// jsdom lays nothing out, so a virtualised list would draw no rows: give every element a
// window's height as its visible area and each row a fixed height. Spies restore with the test.
import { vi } from 'vitest'

export function layOutVirtualLists({ viewport = 800, row = 58 } = {}) {
  vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(viewport)
  vi.spyOn(HTMLElement.prototype, 'offsetHeight', 'get').mockReturnValue(row)
}
