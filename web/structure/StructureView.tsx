import { type CSSProperties, type Ref, useCallback, useImperativeHandle, useState } from 'react'
import { isTopicBusy, regenerateMindmap, regenerateOutline } from '../course/orchestration'
import { useTopicStore } from '../store/topicStore'
import type { Topic } from '../store/types'
import { type StructureFace, turnCube } from './cubeTurn'
import { MindmapFace, MindmapFullScreen } from './MindmapFace'
import { OutlineFace } from './OutlineFace'
import {
  initialInstruction,
  instructionToRun,
  RegenerateDialog,
  type RegenerateKind,
} from './RegenerateDialog'
import { SlidesFace } from './SlidesFace'

/** What the right panel calls on the view: the outline focus selects the outline face. */
export interface StructureViewHandle {
  selectFace: (face: StructureFace) => void
}

const faceTabs: { face: StructureFace; label: string }[] = [
  { face: 'outline', label: '结构大纲' },
  { face: 'ppt', label: '课件截图' },
  { face: 'mindmap', label: '思维导图' },
]

interface DialogState {
  open: boolean
  kind: RegenerateKind
  instruction: string
  advancedOpen: boolean
}

const closedDialog: DialogState = {
  open: false,
  kind: 'outline',
  instruction: '',
  advancedOpen: false,
}

/**
 * The active topic's outline, slides and mind map on a turning cube. Mounted for the page's life:
 * the face and the angle stay across topic switches.
 */
export function StructureView({ ref }: { ref?: Ref<StructureViewHandle> }) {
  const topic = useTopicStore((state) =>
    state.topics.find((entry) => entry.id === state.activeTopicId),
  )
  const [face, setFace] = useState<StructureFace>('outline')
  const [angle, setAngle] = useState(0)
  const [fullScreen, setFullScreen] = useState(false)
  const [dialog, setDialog] = useState<DialogState>(closedDialog)

  const selectFace = useCallback((next: StructureFace) => {
    setFace(next)
    setAngle((current) => turnCube(current, next))
  }, [])
  useImperativeHandle(ref, () => ({ selectFace }), [selectFace])

  const openDialog = (kind: RegenerateKind, current: Topic) =>
    setDialog({
      open: true,
      kind,
      advancedOpen: false,
      instruction: initialInstruction(
        kind,
        kind === 'outline' ? current.outlinePrompt : current.mindmapPrompt,
      ),
    })

  const confirmDialog = () => {
    if (topic) {
      const instruction = instructionToRun(dialog.kind, dialog.instruction)
      // The run reports through the topic; the dialog does not wait for it.
      void (dialog.kind === 'outline' ? regenerateOutline : regenerateMindmap)(
        topic.id,
        instruction,
      )
    }
    setDialog((current) => ({ ...current, open: false }))
  }

  const ready = !!topic && topic.transcripts.length > 0
  const busy = isTopicBusy(topic)
  const needsOutline = busy || topic?.outlineStatus !== 'done' || !topic?.outline

  return (
    <div className="flex h-full flex-col" data-structure-view="">
      <div className="flex shrink-0 gap-1 border-b border-slate-100 px-4 pt-2">
        {faceTabs.map(({ face: value, label }) => (
          <button
            key={value}
            type="button"
            aria-pressed={face === value}
            data-face-tab={value}
            onClick={() => selectFace(value)}
            className={`trans-color -mb-px border-b-2 px-3 py-2 text-sm font-medium ${
              face === value
                ? 'border-brand-500 text-brand-600'
                : 'border-transparent text-slate-500 hover:text-slate-700'
            }`}
          >
            {label}
          </button>
        ))}
      </div>
      {ready ? (
        <div className="relative min-h-0 flex-1">
          <div className="scene">
            <div
              className="cube"
              data-selected-face={face}
              style={{ '--rotate-y': `${angle}deg` } as CSSProperties}
            >
              <OutlineFace
                topic={topic}
                busy={busy}
                onRegenerate={() => openDialog('outline', topic)}
              />
              <SlidesFace topic={topic} disabled={needsOutline} />
              <MindmapFace
                topic={topic}
                disabled={needsOutline}
                onRegenerate={() => openDialog('mindmap', topic)}
                onFullScreen={() => setFullScreen(true)}
              />
            </div>
          </div>
        </div>
      ) : (
        <p className="px-6 pt-16 text-center text-sm text-slate-400">
          请先完成视频转写，再生成结构与导图
        </p>
      )}
      {fullScreen && topic?.mindmap && (
        <MindmapFullScreen topic={topic} onClose={() => setFullScreen(false)} />
      )}
      {dialog.open && (
        <RegenerateDialog
          kind={dialog.kind}
          instruction={dialog.instruction}
          onInstructionChange={(instruction) =>
            setDialog((current) => ({ ...current, instruction }))
          }
          advancedOpen={dialog.advancedOpen}
          onAdvancedOpenChange={(advancedOpen) =>
            setDialog((current) => ({ ...current, advancedOpen }))
          }
          onClose={() => setDialog((current) => ({ ...current, open: false }))}
          onConfirm={confirmDialog}
        />
      )}
    </div>
  )
}
