/**
 * A file input laid over the whole window while the host reports a file drag. WebKit gives a
 * file input the files dropped on it as File objects backed by the files on disk (page script
 * sees no files in the drop event itself), so a dropped lecture is stored and extracted from
 * disk like a picked one, never read into memory first.
 */
export interface DropCatcher {
  /** The files dropped on it, in drop order; rejects when none arrive within `waitMs`. */
  files: (waitMs: number) => Promise<File[]>
  remove: () => void
}

export function layDropCatcher(): DropCatcher {
  const input = document.createElement('input')
  input.type = 'file'
  input.multiple = true // a single-file input refuses a drop of several
  input.tabIndex = -1
  input.setAttribute('aria-hidden', 'true')
  input.setAttribute('data-drop-catcher', '')
  // Above every overlay (the drop overlay is at 200) and invisible.
  Object.assign(input.style, {
    position: 'fixed',
    inset: '0',
    width: '100%',
    height: '100%',
    opacity: '0',
    zIndex: '250',
  })
  let deliver: (files: File[]) => void = () => undefined
  const dropped = new Promise<File[]>((resolve) => (deliver = resolve))
  input.addEventListener('change', () => deliver([...(input.files ?? [])]))
  // Never a picker: a click reaching it means the drag ended unseen, so it goes away.
  input.addEventListener('click', (event) => {
    event.preventDefault()
    input.remove()
  })
  document.body.append(input)
  return {
    files: (waitMs) => {
      let timer: ReturnType<typeof setTimeout> | undefined
      const late = new Promise<never>((_, reject) => {
        timer = setTimeout(() => reject(new Error('no dropped file arrived')), waitMs)
      })
      return Promise.race([dropped, late]).finally(() => clearTimeout(timer))
    },
    remove: () => input.remove(),
  }
}
