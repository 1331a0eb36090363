// The page's side of the launcher's events. window.launcher.on(name, callback) hands every
// later occurrence of the named event to the callback, with the event's values as separate
// arguments, and gives back a function that ends the subscription.
(function () {
  'use strict'

  const launcher = window.launcher || {}
  if (typeof launcher.on === 'function') return
  window.launcher = launcher

  const listeners = new Map()
  // Each event goes to the listeners there were when it began. That list is kept per name
  // until a subscription begins or ends, rather than copied for every event: a download
  // brings thousands a second.
  const lists = new Map()

  function on(name, callback) {
    if (typeof callback !== 'function') throw new TypeError('launcher.on needs a callback function')
    const key = String(name)
    let set = listeners.get(key)
    if (!set) {
      set = new Set()
      listeners.set(key, set)
    }
    // Each subscription is its own entry, so the same function may listen twice.
    const entry = { callback }
    set.add(entry)
    lists.delete(key)
    return function off() {
      if (set.delete(entry)) lists.delete(key)
    }
  }

  // Called by the bridge script for each event of a batch, in order. A throwing listener
  // does not keep the others from hearing the event.
  function dispatch(name, values) {
    let list = lists.get(name)
    if (list === undefined) {
      const set = listeners.get(name)
      if (!set) return
      list = Array.from(set)
      lists.set(name, list)
    }
    for (const entry of list) {
      try {
        entry.callback(...values)
      } catch (err) {
        if (typeof window.reportError === 'function') window.reportError(err)
        else console.error(err)
      }
    }
  }

  launcher.on = on
  Object.defineProperty(launcher, '_event', { value: dispatch, configurable: false, writable: false })
})()
