// A notes text the editor built block by block is, to the engine, a rope of those blocks: it
// becomes one string only when something reads it whole, and that copies all of it (16 MB for a
// note of 40 snapshot cards, tens of milliseconds of the page thread). The host's storage takes
// such a text as its pieces, so storing it never reads it. Comparing a text with itself costs
// nothing; only two texts of one length are read to be compared.

interface Pieces {
  topicId: unknown
  text: string
  pieces: readonly string[]
}

let handed: Pieces | null = null

/**
 * Tells the storage that the notes text `text` about to be stored for topic `topicId` is
 * `pieces` joined, so that it can write the pieces instead of the text.
 */
export function handNotesPieces(topicId: string, text: string, pieces: readonly string[]) {
  handed = { topicId, text, pieces }
}

/**
 * What one storage knows of the pieces of its entries' notes: those handed over for a topic, and
 * those each entry's notes were last written as, which go again with every change of the topic.
 */
export function notesPiecesKeeper() {
  const kept = new Map<string, Pieces>()
  return {
    /** The pieces entry `name` (topic `topicId`) may write for `notes`, or null: the text whole. */
    piecesOf(name: string, topicId: unknown, notes: string): readonly string[] | null {
      const last = kept.get(name)
      const given = handed?.topicId === topicId ? handed : null
      const known = given?.text === notes ? given : last?.text === notes ? last : null
      if (known && known === given) handed = null
      if (known) kept.set(name, { ...known, topicId })
      else kept.delete(name)
      return known ? known.pieces : null
    },
    forget: (name: string) => void kept.delete(name),
    clear: () => kept.clear(),
  }
}
