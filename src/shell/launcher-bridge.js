// The page's side of the launcher's calls. The window shell serves this script before the
// page's own code runs. window.launcher.call(name, ...args) posts the call to the shell and
// gives back a promise that resolves with the operation's JSON result or is rejected with an
// Error whose message is the operation's error text. The shell answers in batches (replies
// and events in one ordered list) through window.launcher._receive.
(function () {
  'use strict'

  const launcher = window.launcher || {}
  if (typeof launcher.call === 'function') return
  window.launcher = launcher

  const pending = new Map()
  let nextId = 1

  // WebKit's message handler in the Linux window, WebView2's channel in the Windows one; both
  // take the call's text, and both answer through _receive below.
  function channel() {
    const handlers = window.webkit && window.webkit.messageHandlers
    if (handlers && handlers.launcher) return handlers.launcher
    const webview = window.chrome && window.chrome.webview
    if (webview && typeof webview.postMessage === 'function') return webview
    return undefined
  }

  function call(name, ...args) {
    return new Promise((resolve, reject) => {
      const target = channel()
      if (!target) {
        reject(new Error('launcher bridge is not available'))
        return
      }
      const id = nextId++
      let message
      try {
        message = JSON.stringify({ id, name, args })
      } catch (err) {
        reject(err instanceof Error ? err : new Error(String(err)))
        return
      }
      pending.set(id, { resolve, reject })
      try {
        target.postMessage(message)
      } catch (err) {
        pending.delete(id)
        reject(err instanceof Error ? err : new Error(String(err)))
      }
    })
  }

  // A failing listener must not stop the rest of the batch: report it and go on.
  function report(err) {
    if (typeof window.reportError === 'function') window.reportError(err)
    else console.error(err)
  }

  function deliver(name, values) {
    try {
      launcher._event(name, values)
    } catch (err) {
      report(err)
    }
  }

  // Handles one batch from the shell, in order. Events reach their listeners at once; a
  // result settles its promise, whose handlers run after the events queued before it.
  // A stream of frequent events (download progress) sends its first value once per batch as
  // {shared, value}, and its events as runs {event, shared, counts}: one event per pair of
  // counts, whose values are the shared value and the pair.
  function receive(batchText) {
    const items = JSON.parse(batchText)
    const shared = new Map()
    for (const item of items) {
      if (item === null || typeof item !== 'object') continue
      if (typeof item.event === 'string') {
        if (typeof launcher._event !== 'function') continue
        const counts = item.counts
        if (Array.isArray(counts)) {
          const first = shared.get(item.shared)
          for (let i = 0; i + 1 < counts.length; i += 2) deliver(item.event, [first, counts[i], counts[i + 1]])
        } else {
          deliver(item.event, Array.isArray(item.values) ? item.values : [])
        }
        continue
      }
      if (typeof item.shared === 'number') {
        shared.set(item.shared, item.value)
        continue
      }
      const entry = pending.get(item.id)
      if (!entry) continue
      pending.delete(item.id)
      if (Object.prototype.hasOwnProperty.call(item, 'error')) entry.reject(new Error(String(item.error)))
      else entry.resolve(item.result)
    }
    return items.length
  }

  launcher.call = call
  Object.defineProperty(launcher, '_receive', { value: receive, configurable: false, writable: false })
})()
