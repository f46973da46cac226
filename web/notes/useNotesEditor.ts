// The one notes editor of the page: loads the active topic's notes, saves them, and inserts chips,
// snapshot cards and model notes. The right panel creates it and hands it to its views.
import type { Editor, EditorOptions, JSONContent } from '@tiptap/core'
import { App as UiKit } from 'antd'
import { useCallback, useEffect, useMemo, useRef, useState } from 'react'
import { formatClock } from '../common/clock'
import { useFirstPaintDone } from '../common/lazyView'
import { captureVideoFrame, findPlayerVideo } from '../common/playerVideo'
import { damagedNotesMarker, emptyNotesHtml, notesToEditorHtml } from '../course/notesHtml'
import type { SnapshotCardAttrs, TimestampTagAttrs } from '../course/notesSchema'
import { useAppStore } from '../store/appStore'
import { handNotesPieces } from '../store/notesPieces'
import { useStorageHealth } from '../store/storageHealth'
import { useTopicStore } from '../store/topicStore'
import type { Topic } from '../store/types'
import { isDamagedNotes } from '../store/damagedNotes'
import { failureText } from '../common/failure'
import { insertionRange } from './insertionRange'
import { notesFailureText, notesFailureTexts } from './notesFailure'
import type * as KitModule from './notesEditorKit'
import { NotesSaver } from './notesSave'
import {
  buildSmartNoteContext,
  type PopupPosition,
  type SmartNoteContext,
  smartNotePopupPosition,
} from './smartNoteContext'

/** The notes' failure text for a full disk (the storage's quota in a plain browser). */
export const notesSaveFailedMessage = notesFailureTexts.full
export const snapshotFailedText = ' 截图失败，请在视频可播放后重试。'
export const smartNoteFrameFailedMessage = '截图失败，请确保视频正常播放后再重试。'
export const resetNotesQuestion = '重置将清空当前损坏的笔记数据，该操作不可逆，是否继续？'
const screenshotDelayMs = 50

/** What the right panel's views use of the notes editor. */
export interface NotesEditorHandle {
  editor: Editor | null
  /** The active topic, or null. */
  topic: Topic | null
  /** The active topic's stored notes are the damaged "DIRTY": editing is locked until a reset. */
  isDamaged: boolean
  /** Whether inserts act now: a topic is active, its notes are not locked, the editor is there. */
  canInsert: boolean
  insertTimestamp: () => void
  insertSnapshot: () => void
  /** Inserts HTML (a model note for that context's topic) at the selection. */
  insertNoteHtml: (context: SmartNoteContext, html: string) => void
  /** Inserts the context's frame as a card (when it has one), then the HTML. */
  insertRichNote: (context: SmartNoteContext, html: string) => void
  /** The smart-note input for this moment, or null (after an alert) without a frame. */
  prepareSmartNote: () => { context: SmartNoteContext; position: PopupPosition } | null
  /** Asks, then replaces damaged notes by the empty document. */
  resetDamagedNotes: () => Promise<void>
  /**
   * The storage's failure text while the notes saved since are held in memory, not on disk;
   * null when saves reach the disk (or no topic is open).
   */
  saveFailure: string | null
}

/** The toast of one topic's notes the storage did not take: which topic, and why. */
export function notesWriteFailedMessage(topicId: string, error: unknown): string {
  const title = useTopicStore.getState().topics.find((topic) => topic.id === topicId)?.title
  const text = notesFailureText(failureText(error))
  return title ? `「${title}」${text}` : text
}

const activeTopic = (): Topic | null => {
  const { topics, activeTopicId } = useTopicStore.getState()
  return topics.find((topic) => topic.id === activeTopicId) ?? null
}

/** The second the notes refer to: the player's position, whole, at least 0. */
function currentSecond(): number {
  const video = findPlayerVideo()
  const time = video ? video.currentTime : useAppStore.getState().videoCurrentTime
  return Number.isFinite(time) ? Math.max(0, Math.floor(time)) : 0
}

const chipNode = (seconds: number): JSONContent => ({
  type: 'timestampTag',
  attrs: { seconds, timeLabel: formatClock(seconds) } satisfies TimestampTagAttrs,
})

const cardNodes = (seconds: number, imageSrc: string): JSONContent[] => [
  {
    type: 'snapshotCard',
    attrs: { seconds, timeLabel: formatClock(seconds), imageSrc } satisfies SnapshotCardAttrs,
  },
  { type: 'paragraph' },
]

// Model HTML is read like pasted HTML: line feeds between its tags are not text.
const htmlInsertOptions = { parseOptions: { preserveWhitespace: false } } as const

type NotesEditorKit = typeof KitModule
let kit: NotesEditorKit | null = null
let kitLoading: Promise<NotesEditorKit> | null = null

/** Fetches the editor kit's chunk (once; later calls share it). */
export function loadNotesEditorKit(): Promise<NotesEditorKit> {
  kitLoading ??= import('./notesEditorKit').then(
    (loaded) => (kit = loaded),
    (error: unknown) => {
      kitLoading = null
      throw error
    },
  )
  return kitLoading
}

/** The editor kit once its chunk has loaded; every view that has an editor may rely on it. */
export function loadedNotesEditorKit(): NotesEditorKit | null {
  return kit
}

/**
 * The editor of these options, created once the page's first frame is drawn and the editor kit
 * has loaded: the kit is the largest part of the page's code and building its schema and view the
 * largest single cost of a first render, and until a topic is open no editor is shown. Null until
 * then; the options must be stable.
 */
function useEditorAfterFirstPaint(options: Partial<EditorOptions>): Editor | null {
  const painted = useFirstPaintDone()
  const [editor, setEditor] = useState<Editor | null>(null)
  useEffect(() => {
    if (!painted) return
    let created: Editor | null = null
    let live = true
    const create = (loaded: NotesEditorKit) => {
      if (!live) return
      created = loaded.createNotesEditor(options)
      setEditor(created)
    }
    if (kit) create(kit)
    else
      loadNotesEditorKit().then(create, (error: unknown) =>
        console.error('[Notes] Loading the notes editor failed:', error),
      )
    return () => {
      live = false
      setEditor(null)
      const destroyed = created
      // After the other clean-ups of this unmount: the saver's last write reads the editor.
      if (destroyed) queueMicrotask(() => destroyed.destroy())
    }
  }, [painted, options])
  return editor
}

/** Creates the notes editor and everything that loads, saves and inserts into it. */
export function useNotesEditor(): NotesEditorHandle {
  const { message } = UiKit.useApp()
  const messageRef = useRef(message)
  useEffect(() => {
    messageRef.current = message
  }, [message])

  const editorRef = useRef<Editor | null>(null)
  const [saver] = useState(
    () =>
      new NotesSaver({
        readHtml: () => {
          const editor = editorRef.current
          if (!editor || !kit || editor.isDestroyed) return null
          const blocks = kit.editorBlocks(editor)
          return { text: kit.joinBlocks(blocks), blocks }
        },
        write: (topicId, html) => {
          // The storage writes the blocks, so the page never makes them one string.
          handNotesPieces(topicId, html.text, html.blocks)
          useTopicStore.getState().updateTopicNotes(topicId, html.text)
        },
        onWriteFailed: (topicId, error) => {
          console.error(`[Notes] Saving the notes of ${topicId} failed:`, error)
          void messageRef.current.error(notesWriteFailedMessage(topicId, error))
        },
      }),
  )

  // Stable options: changed ones would be re-applied to the editor on every render.
  const options = useMemo(
    () => ({
      content: emptyNotesHtml,
      editable: false,
      onUpdate: () => saver.markDirty(),
    }),
    [saver],
  )
  const editor = useEditorAfterFirstPaint(options)
  useEffect(() => {
    editorRef.current = editor
  }, [editor])

  const activeTopicId = useTopicStore((state) => state.activeTopicId)
  const topic = useTopicStore(
    (state) => state.topics.find((candidate) => candidate.id === state.activeTopicId) ?? null,
  )
  // Notes this editor wrote are its own HTML, never the marker; reading them whole to trim them
  // would copy a note built block by block into one string.
  const isLocked = useCallback(
    (id: string, notes: unknown) => !saver.holds(id, notes) && isDamagedNotes(notes),
    [saver],
  )
  const topicId = topic?.id
  const topicNotes = topic?.notes
  const isDamaged = useMemo(
    () => topicId !== undefined && isLocked(topicId, topicNotes),
    [topicId, topicNotes, isLocked],
  )
  const hasTopic = topic !== null
  const writeFailure = useStorageHealth((state) => state.writeFailure)

  // Only a change of the active topic's id reloads; other changes of its notes (the reset) don't.
  useEffect(() => {
    if (!editor || !kit) return
    const current = activeTopic()
    const stored = notesToEditorHtml(current ? current.notes : null)
    const html = saver.load(
      current ? current.id : null,
      stored === damagedNotesMarker ? emptyNotesHtml : stored,
    )
    kit.loadNotesHtml(editor, html, kit.editorHtml(editor) !== html)
    return kit.prepareEditorHtml(editor)
  }, [editor, activeTopicId, saver])

  useEffect(() => {
    // Without the flag TipTap reports the switch as a document change.
    editor?.setEditable(hasTopic && !isDamaged, false)
  }, [editor, hasTopic, isDamaged])

  useEffect(() => {
    const onPageHide = () => saver.flush()
    window.addEventListener('pagehide', onPageHide)
    return () => {
      window.removeEventListener('pagehide', onPageHide)
      saver.dispose()
    }
  }, [saver])

  const insertable = useCallback((): Editor | null => {
    const current = activeTopic()
    if (!editor || editor.isDestroyed || !current || isLocked(current.id, current.notes))
      return null
    return editor
  }, [editor, isLocked])

  const insertTimestamp = useCallback(() => {
    const target = insertable()
    if (!target) return
    target
      .chain()
      .focus()
      .insertContentAt(insertionRange(target.state.selection), [
        chipNode(currentSecond()),
        { type: 'text', text: ' ' },
      ])
      .run()
  }, [insertable])

  const insertSnapshot = useCallback(() => {
    const target = insertable()
    if (!target) return
    const seconds = currentSecond()
    const frame = captureVideoFrame()
    const content = frame
      ? cardNodes(seconds, frame)
      : [chipNode(seconds), { type: 'text', text: snapshotFailedText }, { type: 'hardBreak' }]
    target.chain().focus().insertContentAt(insertionRange(target.state.selection), content).run()
  }, [insertable])

  // A note asked for in one topic never lands in another.
  const insertableFor = useCallback(
    (context: SmartNoteContext) => (activeTopic()?.id === context.topicId ? insertable() : null),
    [insertable],
  )

  const insertNoteHtml = useCallback(
    (context: SmartNoteContext, html: string) => {
      const target = insertableFor(context)
      if (!target) return
      const range = insertionRange(target.state.selection)
      target.chain().focus().insertContentAt(range, html, htmlInsertOptions).run()
    },
    [insertableFor],
  )

  const insertRichNote = useCallback(
    (context: SmartNoteContext, html: string) => {
      const target = insertableFor(context)
      if (!target) return
      const range = insertionRange(target.state.selection)
      const chain = target.chain().focus()
      // The card goes in first; the note follows it at the selection that insert leaves.
      if (context.screenshotSrc)
        chain
          .insertContentAt(range, cardNodes(context.currentTime, context.screenshotSrc))
          .insertContent(html, htmlInsertOptions)
      else chain.insertContentAt(range, html, htmlInsertOptions)
      chain.run()
    },
    [insertableFor],
  )

  const prepareSmartNote = useCallback(() => {
    const target = insertable()
    const current = activeTopic()
    if (!target || !current) return null
    const seconds = currentSecond()
    const frame = captureVideoFrame()
    if (!frame) {
      window.alert(smartNoteFrameFailedMessage)
      return null
    }
    const text = target.getText({ blockSeparator: '\n' })
    const caret = target.view.coordsAtPos(target.state.selection.from)
    return {
      context: buildSmartNoteContext(current, seconds, frame, text),
      position: smartNotePopupPosition(caret, {
        width: window.innerWidth,
        height: window.innerHeight,
      }),
    }
  }, [insertable])

  const resetDamagedNotes = useCallback(async () => {
    const current = activeTopic()
    if (!current) return
    // Inside the host the confirmation answers asynchronously.
    const confirmed = await Promise.resolve(
      window.confirm(resetNotesQuestion) as boolean | Promise<boolean>,
    )
    if (!confirmed) return
    try {
      useTopicStore.getState().updateTopicNotes(current.id, emptyNotesHtml)
    } catch (error) {
      console.error('[Notes] Resetting the notes failed:', error)
      void messageRef.current.error(notesWriteFailedMessage(current.id, error))
    }
  }, [])

  // Alt+S: requests from before the panel existed are not replayed; one made while the editor
  // was still loading is taken once it is there.
  const handledScreenshot = useRef(useAppStore.getState().takeScreenshotTrigger)
  const screenshotWaiting = useRef(false)
  const insertSnapshotRef = useRef(insertSnapshot)
  useEffect(() => {
    insertSnapshotRef.current = insertSnapshot
    if (editor && screenshotWaiting.current) {
      screenshotWaiting.current = false
      insertSnapshot()
    }
  }, [editor, insertSnapshot])
  useEffect(() => {
    const timers = new Set<ReturnType<typeof setTimeout>>()
    const unsubscribe = useAppStore.subscribe((state) => {
      if (state.takeScreenshotTrigger <= handledScreenshot.current) return
      handledScreenshot.current = state.takeScreenshotTrigger
      if (state.rightPanelTab !== 'notes') state.setRightPanelTab('notes')
      const timer = setTimeout(() => {
        timers.delete(timer)
        if (editorRef.current) insertSnapshotRef.current()
        else screenshotWaiting.current = true
      }, screenshotDelayMs)
      timers.add(timer)
    })
    return () => {
      unsubscribe()
      for (const timer of timers) clearTimeout(timer)
    }
  }, [])

  return {
    editor,
    topic,
    isDamaged,
    canInsert: hasTopic && !isDamaged && editor !== null,
    insertTimestamp,
    insertSnapshot,
    insertNoteHtml,
    insertRichNote,
    prepareSmartNote,
    resetDamagedNotes,
    saveFailure: hasTopic ? writeFailure : null,
  }
}
