// When the notes editor writes its document to the topic store: 500 ms after the last change,
// before another topic is loaded, at teardown and when the page is hidden. Nothing else writes.
import { emptyNotesHtml } from '../course/notesHtml'

/** Quiet time after the last change before the notes are written. */
export const notesSaveDelayMs = 500

export interface NotesSaveDeps {
  /** The editor's current HTML; null once the editor is gone. */
  readHtml: () => string | null
  /** Writes one topic's notes; throws when the library cannot be written. */
  write: (topicId: string, html: string) => void
  /** A write failed; the text stays pending and is tried again by the next flush. */
  onWriteFailed: (error: unknown) => void
}

/**
 * The autosave state: none → "DIRTY" on a change → HTML when taken → none once written (or equal
 * to what was last loaded or written). A text whose write failed stays pending for its own topic,
 * also across topic switches, until a later flush gets it written.
 */
export class NotesSaver {
  private target: string | null = null
  private dirty = false
  private lastSaved = emptyNotesHtml
  private timer: ReturnType<typeof setTimeout> | null = null
  // Taken texts not yet written, by topic: the current target's and any a failed write left.
  private readonly unsaved = new Map<string, string>()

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

  /** Writes what is pending. Returns false when a write failed. */
  flush(): boolean {
    if (this.dirty && this.target !== null) {
      const html = this.deps.readHtml()
      // Without an editor the change cannot be taken; the marker stays.
      if (html !== null) {
        this.dirty = false
        if (html === this.lastSaved) this.unsaved.delete(this.target)
        else this.unsaved.set(this.target, html)
      }
    }
    for (const [topicId, html] of this.unsaved) {
      try {
        this.deps.write(topicId, html)
      } catch (error) {
        this.deps.onWriteFailed(error)
        return false
      }
      // Recorded only once written, so a failed write is never taken as saved.
      this.unsaved.delete(topicId)
      if (topicId === this.target) this.lastSaved = html
    }
    return true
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
    this.lastSaved = storedHtml
    return (topicId !== null && this.unsaved.get(topicId)) || storedHtml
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
