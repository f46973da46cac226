/** A video that neither reaches its metadata nor fails by then is unloaded anyway. */
export const unloadWaitMs = 10_000

/**
 * Lets go of a video's media pipeline (no source, then `load()`), and calls `done` after it.
 *
 * WebKitGTK's pipeline locks the page thread for good when it is torn down while its source is
 * still reading the container: the demuxer's report of the streams waits for the page thread,
 * which waits for the source to stop. A video whose metadata is not there yet (a lecture left
 * the moment it opened) is therefore unloaded once it is, or once it has failed. It is paused
 * and out of the page meanwhile, so nothing of it is seen or heard.
 */
export function unloadVideo(video: HTMLVideoElement, done: () => void = () => {}) {
  const unload = () => {
    try {
      video.removeAttribute('src')
      for (const track of Array.from(video.querySelectorAll('track'))) {
        track.removeAttribute('src')
        track.remove()
      }
      video.load()
    } catch {
      // The element is going away; nothing to save.
    }
    done()
  }
  const reading =
    video.readyState < HTMLMediaElement.HAVE_METADATA &&
    video.error === null &&
    video.networkState === HTMLMediaElement.NETWORK_LOADING
  if (!reading) {
    unload()
    return
  }
  const waiting = new AbortController()
  const timer = setTimeout(finish, unloadWaitMs)
  function finish() {
    waiting.abort()
    clearTimeout(timer)
    unload()
  }
  for (const type of ['loadedmetadata', 'error', 'emptied'])
    video.addEventListener(type, finish, { signal: waiting.signal })
}
