import { listen, type HostEvent } from './bridge'

export type DragDropEvent =
  | { type: 'enter'; paths: string[] }
  | { type: 'over' }
  | { type: 'leave' }
  | { type: 'drop'; paths: string[] }

/** The window's drag-and-drop events: files dropped on the window, with their absolute paths. */
export function onDragDropEvent(handler: (event: HostEvent<DragDropEvent>) => void) {
  return listen<DragDropEvent>('orvanta://drag-drop', handler)
}
