import type { Editor } from '@tiptap/core'
import { useEditorState } from '@tiptap/react'
import {
  Bold,
  Heading1,
  Heading2,
  Heading3,
  Highlighter,
  IndentDecrease,
  IndentIncrease,
  Italic,
  List,
  ListOrdered,
  type LucideIcon,
  Palette,
  Quote,
  Redo2,
  Strikethrough,
  Undo2,
} from 'lucide-react'
import { Fragment } from 'react'
import { ColorPickerButton } from './ColorPickerButton'
import { indent, outdent } from './indent'

interface ToolbarAction {
  title: string
  icon: LucideIcon
  run: (editor: Editor) => void
}

const focused = (editor: Editor) => editor.chain().focus()

const formatGroups: ToolbarAction[][] = [
  [1, 2, 3].map((level) => ({
    title: `标题 ${level}`,
    icon: [Heading1, Heading2, Heading3][level - 1] as LucideIcon,
    run: (editor) =>
      focused(editor)
        .toggleHeading({ level: level as 1 | 2 | 3 })
        .run(),
  })),
  [
    { title: '加粗', icon: Bold, run: (editor) => focused(editor).toggleBold().run() },
    { title: '斜体', icon: Italic, run: (editor) => focused(editor).toggleItalic().run() },
    { title: '删除线', icon: Strikethrough, run: (editor) => focused(editor).toggleStrike().run() },
  ],
  [
    { title: '无序列表', icon: List, run: (editor) => focused(editor).toggleBulletList().run() },
    {
      title: '有序列表',
      icon: ListOrdered,
      run: (editor) => focused(editor).toggleOrderedList().run(),
    },
    { title: '引用', icon: Quote, run: (editor) => focused(editor).toggleBlockquote().run() },
  ],
  [
    { title: '缩进', icon: IndentIncrease, run: indent },
    { title: '减少缩进', icon: IndentDecrease, run: outdent },
  ],
]

function ToolbarButton({
  action,
  editor,
  disabled = false,
}: {
  action: ToolbarAction
  editor: Editor
  disabled?: boolean
}) {
  const Icon = action.icon
  return (
    <button
      type="button"
      title={action.title}
      aria-label={action.title}
      disabled={disabled}
      // On mouse down, so the editor never loses its selection to the button.
      onMouseDown={(event) => {
        event.preventDefault()
        if (!disabled) action.run(editor)
      }}
      className="flex size-8 items-center justify-center rounded-md text-slate-600 hover:bg-slate-100 hover:text-slate-900 disabled:cursor-not-allowed disabled:opacity-30 disabled:hover:bg-transparent"
    >
      <Icon className="size-4" />
    </button>
  )
}

const Divider = () => <span className="mx-1 h-5 w-px shrink-0 bg-slate-200" />

const undoAction: ToolbarAction = {
  title: '撤销',
  icon: Undo2,
  run: (editor) => focused(editor).undo().run(),
}
const redoAction: ToolbarAction = {
  title: '重做',
  icon: Redo2,
  run: (editor) => focused(editor).redo().run(),
}

function Toolbar({ editor }: { editor: Editor }) {
  // The editor does not re-render its host per transaction; this subscribes to what the
  // undo and redo buttons show.
  const history = useEditorState({
    editor,
    selector: ({ editor: current }) => ({
      canUndo: current.can().undo(),
      canRedo: current.can().redo(),
    }),
  })
  return (
    <div
      role="toolbar"
      aria-label="笔记格式"
      className="flex shrink-0 flex-wrap items-center gap-0.5 border-b border-slate-100 px-2 py-1.5"
    >
      <ToolbarButton action={undoAction} editor={editor} disabled={!history.canUndo} />
      <ToolbarButton action={redoAction} editor={editor} disabled={!history.canRedo} />
      {formatGroups.map((group) => (
        <Fragment key={group[0]?.title}>
          <Divider />
          {group.map((action) => (
            <ToolbarButton key={action.title} action={action} editor={editor} />
          ))}
        </Fragment>
      ))}
      <Divider />
      <ColorPickerButton
        icon={<Palette className="size-4" />}
        title="文本颜色"
        defaultColor="#000000"
        showHighlightColors={false}
        showClearButton
        clearButtonText="清除颜色"
        onColorChange={(color) => {
          const chain = focused(editor)
          void (color ? chain.setColor(color) : chain.unsetColor()).run()
        }}
      />
      <ColorPickerButton
        icon={<Highlighter className="size-4" />}
        title="背景高亮"
        defaultColor="#fef08a"
        showStandardColors={false}
        showClearButton
        clearButtonText="无填充色"
        onColorChange={(color) => {
          const chain = focused(editor)
          void (color ? chain.setHighlight({ color }) : chain.unsetHighlight()).run()
        }}
      />
    </div>
  )
}

/** The formatting row above the notes editor; nothing without an editor. */
export function NotesToolbar({ editor }: { editor: Editor | null }) {
  return editor ? <Toolbar editor={editor} /> : null
}
