import { CloudUpload } from 'lucide-react'

// Ignores the pointer, so that drag events keep reaching the views beneath it.
export function DropOverlay() {
  return (
    <div
      data-drop-overlay=""
      className="trans-base pointer-events-none fixed inset-0 z-[200] flex items-center justify-center bg-slate-900/60 backdrop-blur-[2px]"
    >
      <div className="anim-zoom-in flex flex-col items-center rounded-3xl bg-white p-10 text-center shadow-2xl">
        <div className="mb-6 flex size-20 items-center justify-center rounded-full bg-brand-50">
          <CloudUpload className="size-10 animate-bounce text-brand-500" />
        </div>
        <h2 className="text-2xl font-bold text-slate-800">松开鼠标添加新主题</h2>
        <p className="mt-2 text-slate-500">支持拖拽导入视频 (mp4/webm) 或音频 (mp3/wav) 文件</p>
      </div>
    </div>
  )
}
