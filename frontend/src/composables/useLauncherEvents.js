import { getCurrentInstance, onBeforeUnmount } from 'vue'
import { listen } from '@/bridge'

// Subscriptions to launcher events that belong to one component. The shell's bridge may
// not be able to end a subscription, so each callback is wrapped: once the component is
// gone its callbacks do nothing (a left screen must neither navigate nor ask the launcher
// for anything), and where the shell did hand back a way to unsubscribe, it is used.
export function useLauncherEvents() {
  let active = true
  const stops = []

  if (getCurrentInstance()) {
    onBeforeUnmount(() => {
      active = false
      for (const stop of stops.splice(0)) stop()
    })
  }

  return function on(name, callback) {
    const stop = listen(name, (...values) => {
      if (active) callback(...values)
    })
    if (typeof stop === 'function') stops.push(stop)
  }
}
