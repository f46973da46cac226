// The bridge's page script, injected by the host at document start into our top frame only: the
// host embeds this file and puts JSON texts in place of its two upper-case placeholders. The
// token marks messages sent through this script, but page script can read it, so it guards
// nothing: what protects the bridge is the host's check that the web view shows a document of our
// own origin.
;(() => {
  'use strict'
  if (window !== window.top) return
  const handler =
    window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.orvanta
  if (!handler) return
  const token = __TOKEN__
  // A long argument text goes over in pieces of a million units, which the host reads one at a
  // time; no cut falls inside a surrogate pair.
  const piece = 1 << 20
  const inPieces = (text) => {
    if (text.length <= piece) return text
    const pieces = []
    for (let at = 0; at < text.length;) {
      let end = Math.min(at + piece, text.length)
      const last = text.charCodeAt(end - 1)
      if (end < text.length && last >= 0xd800 && last <= 0xdbff) end -= 1
      pieces.push(text.slice(at, end))
      at = end
    }
    return pieces
  }
  const post = (message) => handler.postMessage({ ...message, args: inPieces(message.args) })
  // Lone surrogates become U+FFFD, so every text the page can make reaches the host as JSON.
  const wellFormed = (key, value) => {
    if (typeof value === 'string') return value.toWellFormed()
    if (value !== null && typeof value === 'object' && !Array.isArray(value)) {
      const keys = Object.keys(value)
      if (!keys.every((k) => k.isWellFormed()))
        return Object.fromEntries(keys.map((k) => [k.toWellFormed(), value[k]]))
    }
    return value
  }
  const invoke = (name, args) => {
    let sent
    try {
      // As JSON text: WebKit's message transfer does not keep the order of object members,
      // and member order is part of what the relays send.
      const text = JSON.stringify(args === undefined ? {} : args, wellFormed)
      sent = post({ token, name: String(name).toWellFormed(), args: text })
    } catch (error) {
      return Promise.reject(String((error && error.message) || error))
    }
    return Promise.resolve(sent).then(
      (raw) => {
        let answer
        try {
          answer = JSON.parse(Array.isArray(raw) ? raw.join('') : raw)
        } catch {
          // A reply WebKit could not hand over whole: the call fails with a text, as all do.
          return Promise.reject('bridge reply could not be read')
        }
        return answer.ok ? answer.value : Promise.reject(answer.error)
      },
      (error) => Promise.reject(String((error && error.message) || error)),
    )
  }
  const listeners = new Map()
  const listen = (event, handler) => {
    const name = String(event)
    let set = listeners.get(name)
    if (!set) listeners.set(name, (set = new Set()))
    const entry = (e) => handler(e)
    set.add(entry)
    return Promise.resolve(() => {
      set.delete(entry)
    })
  }
  const dispatch = (event, payload) => {
    const set = listeners.get(event)
    if (!set) return
    for (const entry of [...set]) {
      try {
        entry({ event, payload })
      } catch (error) {
        console.error(error)
      }
    }
  }
  Object.defineProperty(window, __DISPATCH__, { value: dispatch })
  Object.defineProperty(window, '__ORVANTA_HOST__', { value: Object.freeze({ invoke, listen }) })
  const text = (message) => (message === undefined ? '' : String(message))
  // Returns at once, as the page's alert does; the host shows one message at a time.
  window.alert = (message) => {
    invoke('plugin:dialog|message', { message: text(message) }).catch((error) =>
      console.error(error),
    )
  }
  window.confirm = (message) => invoke('plugin:dialog|confirm', { message: text(message) })
})()
