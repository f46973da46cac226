// How the two note nodes look inside the editor: plain DOM views, cheap enough for notes with
// dozens of cards. Their clicks seek or preview and never reach the editor.
import {
  normaliseImageSrc,
  normaliseLabel,
  normaliseSeconds,
  SnapshotCard,
  TimestampTag,
} from '../course/notesSchema'
import { useAppStore } from '../store/appStore'

const pressClass = 'animate-spring-click'
const pressMs = 400

function chipButton(label: string, seconds: number, onSeek: (seconds: number) => void) {
  const button = document.createElement('button')
  button.type = 'button'
  button.className = 'note-timestamp-chip'
  button.textContent = `[${label}]`
  let pressTimer: ReturnType<typeof setTimeout> | undefined
  button.addEventListener('click', (event) => {
    event.preventDefault()
    event.stopPropagation()
    // Restarting a CSS animation needs a layout between removing and adding its class.
    button.classList.remove(pressClass)
    void button.offsetWidth
    button.classList.add(pressClass)
    clearTimeout(pressTimer)
    pressTimer = setTimeout(() => button.classList.remove(pressClass), pressMs)
    onSeek(seconds)
  })
  return button
}

const within = (event: Event, ...elements: (Element | null)[]) =>
  event.target instanceof globalThis.Node &&
  elements.some((element) => element?.contains(event.target as globalThis.Node))

/** The chip as the editor shows it: "[mm:ss]" on a button. */
export const TimestampTagView = TimestampTag.extend({
  addNodeView() {
    const { onSeek } = this.options
    return ({ node }) => {
      const dom = document.createElement('span')
      dom.className = 'inline-flex align-middle'
      const button = chipButton(
        normaliseLabel(node.attrs.timeLabel),
        normaliseSeconds(node.attrs.seconds),
        onSeek,
      )
      dom.append(button)
      return { dom, stopEvent: (event) => within(event, button), ignoreMutation: () => true }
    }
  },
})

/** The card as the editor shows it: caption with chip, then the frame, which opens the preview. */
export const SnapshotCardView = SnapshotCard.extend({
  addNodeView() {
    const { onSeek } = this.options
    return ({ node }) => {
      const label = normaliseLabel(node.attrs.timeLabel)
      const image = normaliseImageSrc(node.attrs.imageSrc)
      const dom = document.createElement('figure')
      dom.className = 'note-snapshot-card'
      const caption = document.createElement('figcaption')
      caption.className = 'note-snapshot-header'
      const title = document.createElement('span')
      title.className = 'text-xs text-slate-400'
      title.textContent = '截图笔记'
      const button = chipButton(label, normaliseSeconds(node.attrs.seconds), onSeek)
      caption.append(button, title)
      dom.append(caption)
      let img: HTMLImageElement | null = null
      if (image) {
        img = document.createElement('img')
        img.src = image
        img.className = 'note-snapshot-image cursor-zoom-in'
        img.alt = `截图 ${label}`
        img.draggable = false
        // Decoded beside the page thread: a note of many frames would otherwise stall a paint
        // for every frame it has to decode again.
        img.decoding = 'async'
        // Keeps the editor's selection where it was.
        img.addEventListener('mousedown', (event) => event.preventDefault())
        img.addEventListener('click', (event) => {
          event.preventDefault()
          event.stopPropagation()
          useAppStore.getState().setPreviewImageUrl(image)
        })
        dom.append(img)
      }
      return {
        dom,
        stopEvent: (event) => within(event, button, img),
        ignoreMutation: () => true,
      }
    }
  },
})
