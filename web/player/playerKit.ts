import Plyr from 'plyr'
import 'plyr/dist/plyr.css'

/** The kit's sprite and the clip its teardown loads, served from our own page files. */
export const playerKitAssets = {
  iconUrl: '/plyr/plyr.svg',
  blankVideo: '/plyr/blank.mp4',
} as const

export const speedOptions = [0.5, 0.75, 1, 1.25, 1.5, 2]

/** What the workspace configures; everything else is the kit's own behaviour. */
export function playerKitOptions(playbackRate: number): Plyr.Options {
  return {
    controls: [
      'play',
      'progress',
      'current-time',
      'duration',
      'captions',
      'settings',
      'mute',
      'volume',
      'pip',
      'fullscreen',
    ],
    settings: ['speed'],
    invertTime: false,
    toggleInvert: false,
    hideControls: false,
    disableContextMenu: true,
    storage: { enabled: false },
    speed: { selected: playbackRate, options: speedOptions },
    i18n: { speed: '倍速', normal: '标准' },
    captions: { active: true, update: true, language: 'zh-CN' },
    // The global shortcuts own the keys; a focused kit would act on Space a second time.
    keyboard: { focused: false, global: false },
    iconUrl: playerKitAssets.iconUrl,
    blankVideo: playerKitAssets.blankVideo,
  }
}

/** The kit over an existing element; throws when the kit cannot start. */
export function createPlayerKit(video: HTMLVideoElement, playbackRate: number): Plyr {
  // Where the kit would leave the element without any controls, it counts as failed.
  if (!Plyr.supported('video', 'html5').ui) throw new Error('the player kit cannot draw here')
  const player = new Plyr(video, playerKitOptions(playbackRate))
  const frame = player.elements.container
  if (frame) frame.style.height = '100%'
  // A new time or progress relays the bar out, not the page around it (no paint containment:
  // the speed menu and tooltips reach outside the bar).
  const bar = player.elements.controls
  if (bar) bar.style.contain = 'layout style'
  // The kit lower-cases the language it looks for but compares it with the track's own spelling,
  // so "zh-CN" is never found and the captions stay off; pick the track once the kit knows it.
  player.on('ready', () => {
    if (video.textTracks.length > 0 && player.currentTrack === -1) player.toggleCaptions(true)
  })
  return player
}

/** "1 倍", "0.75 倍", "1.1 倍": the speed's shortest decimal. */
export function speedLabel(rate: number): string {
  return `${Number.isFinite(rate) ? rate : 1} 倍`
}

/** Writes the speed onto the bar's settings button, which the stylesheet shows as its text. */
export function applySpeedLabel(player: Plyr, rate: number) {
  const button = player.elements.container?.querySelector<HTMLElement>(
    '.plyr__controls [data-plyr="settings"]',
  )
  if (!button) return
  button.setAttribute('data-speed-label', speedLabel(rate))
  button.setAttribute('aria-label', '播放速度')
}

interface KitListener {
  element: EventTarget
  type: string
  callback: (event: Event) => void
  options: boolean | AddEventListenerOptions
}

/**
 * The kit redraws its time display, progress bar and play state on every `timeupdate`, and each
 * redraw costs a style and layout pass of the control bar. Its own `timeupdate` handlers run here
 * at most once a frame instead, and only when the position moved since they last ran; every
 * other listener still hears each event as it comes.
 */
export function drawKitTimeOncePerFrame(
  player: Plyr,
  video: HTMLVideoElement,
  signal: AbortSignal,
) {
  const registered = (player as unknown as { eventListeners?: KitListener[] }).eventListeners
  const own = (registered ?? []).filter((l) => l.element === video && l.type === 'timeupdate')
  if (own.length === 0) return
  for (const l of own) video.removeEventListener('timeupdate', l.callback, l.options)
  let frame = 0
  let pending: Event | null = null
  let drawn = Number.NaN
  const draw = () => {
    frame = 0
    const event = pending
    pending = null
    if (!event || Object.is(video.currentTime, drawn)) return
    drawn = video.currentTime
    for (const l of own) l.callback(event)
  }
  video.addEventListener(
    'timeupdate',
    (event) => {
      pending = event
      if (!frame) frame = requestAnimationFrame(draw)
    },
    { signal },
  )
  signal.addEventListener('abort', () => cancelAnimationFrame(frame))
}
