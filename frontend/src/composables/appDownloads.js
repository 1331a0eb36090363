import { reactive } from 'vue'
import { Events } from '@/constants'
import { useLauncherEvents } from './useLauncherEvents'

// The applications' downloads as the launcher reports them, kept per application id. One
// subscription to the launcher's download events feeds it for the life of the page (the root
// view starts it); the card and the overview read their own application's entry. So an event
// is handled once however many screens show the application, two downloads never mix, and a
// screen built in the middle of a download sees it at once.
//
// An entry says whether a download of the application is under way (from its first progress
// event short of the whole, until it ends) and how many of its downloads have ended, completed
// or failed; a screen refreshes the application's status when that count grows.

const Idle = Object.freeze({ installing: false, ended: 0 })

const downloads = reactive(new Map())

// Which feed writes: the newest one. A page has one root view and so one feed; a root view
// built later (the tests build one per page) starts afresh.
let feed = 0

function entry(id) {
  if (!downloads.has(id)) downloads.set(id, { ...Idle })
  return downloads.get(id)
}

function noteProgress(app, received, total) {
  if (app == null) return
  // The last event of a download (all bytes received) does not start one.
  if (received / total < 1) entry(app.id).installing = true
}

function noteEnd(app) {
  if (app == null) return
  const download = entry(app.id)
  download.installing = false
  download.ended++
}

// The application's download as last reported: { installing, ended }. Reactive: a computed
// value or a watcher that reads it follows the events.
export function appDownload(id) {
  return downloads.get(id) ?? Idle
}

// Subscribes the store to the launcher's events for as long as the calling component lives;
// the root view calls it once.
export function useAppDownloadFeed() {
  const own = ++feed
  downloads.clear()
  const current = () => own === feed

  const on = useLauncherEvents()
  on(Events.AppUpdateProgress, (app, received, total) => {
    if (current()) noteProgress(app, received, total)
  })
  on(Events.AppUpdateCompleted, (app) => {
    if (current()) noteEnd(app)
  })
  on(Events.AppUpdateFailed, (app, message) => {
    if (!current()) return
    console.warn('AppUpdateFailed:', message)
    noteEnd(app)
  })
}
