// When the notes editor writes its document to the topic store: 500 ms after the last change,
// before another topic is loaded, at teardown and when the page is hidden. Nothing else writes.
import { emptyNotesHtml } from '../course/notesHtml'

/** Quiet time after the last change before the notes are written. */
export const notesSaveDelayMs = 500

/** The editor's HTML and the HTML of its top-level blocks, whose concatenation it is. */
export interface EditorHtml {
  text: string
  blocks: readonly string[]
}

export interface NotesSaveDeps {
  /** The editor's current HTML; null once the editor is gone. */
  readHtml: () => EditorHtml | null
  /** Writes one topic's notes; throws when the library cannot be written. */
  write: (topicId: string, html: EditorHtml) => void
  /**
   * The write of one topic's notes failed; its text stays pending and is tried again by the next
   * flush. Told once per failing topic, and at every failed save of the topic the editor holds.
   */
  onWriteFailed: (topicId: string, error: unknown) => void
}

// What was last loaded or written: a stored text arrives whole, a written one with its blocks.
interface SavedHtml {
  text: string
  blocks: readonly string[] | null
}

// Whether the editor's HTML equals what was saved, without reading a text built of blocks whole:
// that would copy every block into one string (16 MB for a note of 40 snapshot cards). Blocks an
// edit did not touch are the very strings kept for them, so comparing them costs nothing.
function sameHtml(html: EditorHtml, saved: SavedHtml): boolean {
  if (html.text.length !== saved.text.length) return false
  const { blocks } = html
  if (saved.blocks)
    return (
      blocks.length === saved.blocks.length &&
      blocks.every((block, index) => block === saved.blocks?.[index])
    )
  let at = 0
  return blocks.every((block) => {
    const same = saved.text.startsWith(block, at)
    at += block.length
    return same
  })
}

/**
 * The autosave state: none → "DIRTY" on a change → HTML when taken → none once written (or equal
 * to what was last loaded or written). A text whose write failed stays pending for its own topic,
 * also across topic switches, until a later flush gets it written.
 */
export class NotesSaver {
  private target: string | null = null
  private dirty = false
  private lastSaved: SavedHtml = { text: emptyNotesHtml, blocks: null }
  private timer: ReturnType<typeof setTimeout> | null = null
  // Taken texts not yet written, by topic: the current target's and any a failed write left.
  private readonly unsaved = new Map<string, EditorHtml>()
  // Topics whose last write failed and that were told so.
  private readonly failing = new Set<string>()

  constructor(private readonly deps: NotesSaveDeps) {}

  /** The topic whose notes the editor holds. */
  get saveTarget(): string | null {
    return this.target
  }

  /** The editor's document changed (never called for a load). */
  markDirty(): void {
    if (this.target === null) return
    this.dirty = true
    this.cancelTimer()
    this.timer = setTimeout(() => {
      this.timer = null
      this.flush()
    }, notesSaveDelayMs)
  }

  /** Writes what is pending, every topic's. Returns false when a write failed. */
  flush(): boolean {
    if (this.dirty && this.target !== null) {
      const html = this.deps.readHtml()
      // Without an editor the change cannot be taken; the marker stays.
      if (html !== null) {
        this.dirty = false
        if (sameHtml(html, this.lastSaved)) {
          this.unsaved.delete(this.target)
          this.failing.delete(this.target)
        } else this.unsaved.set(this.target, html)
      }
    }
    // One topic the storage refuses (its entry does not read) must not keep the others pending.
    let written = true
    for (const [topicId, html] of [...this.unsaved]) {
      try {
        this.deps.write(topicId, html)
      } catch (error) {
        written = false
        if (topicId === this.target || !this.failing.has(topicId))
          this.deps.onWriteFailed(topicId, error)
        this.failing.add(topicId)
        continue
      }
      // Recorded only once written, so a failed write is never taken as saved.
      this.unsaved.delete(topicId)
      this.failing.delete(topicId)
      if (topicId === this.target) this.lastSaved = html
    }
    return written
  }

  /**
   * Switches to another topic (or none) whose stored notes load as `storedHtml`. Gives the HTML
   * the editor must show: a text of that topic still waiting to be written wins over the store.
   */
  load(topicId: string | null, storedHtml: string): string {
    this.cancelTimer()
    this.flush()
    this.target = topicId
    this.dirty = false
    this.lastSaved = { text: storedHtml, blocks: null }
    return (topicId !== null && this.unsaved.get(topicId)?.text) || storedHtml
  }

  /** Whether `notes` is the very text this saver last wrote or loaded for the topic it holds. */
  holds(topicId: string, notes: unknown): boolean {
    return topicId === this.target && notes === this.lastSaved.text
  }

  /** The editor goes away: write what is pending now. */
  dispose(): void {
    this.cancelTimer()
    this.flush()
  }

  private cancelTimer() {
    if (this.timer !== null) clearTimeout(this.timer)
    this.timer = null
  }
}
