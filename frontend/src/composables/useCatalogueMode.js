import { reactive, readonly } from 'vue'
import { GetCatalogueStatus, ProbeCatalogue } from '@/bridge'

// Whether the page works from the catalogue or, while the catalogue does not answer, from
// the answers the launcher kept of it. This is the one place that knows: the screens read
// it to pick their records and their buttons, and the root view follows it back to the live
// library.
//
// Offline mode starts whenever a live request fails (the self-update screen's Continue, a
// screen's records, a card's update check) and the launcher says that the catalogue could not
// give its answer at the last request (no answer, a time-out, a failed secure connection, a
// failure status or an answer it could not read) and that it kept a library. While offline,
// the catalogue is asked once more every 30 seconds; the first good answer ends offline mode.
// The screens get their records through catalogueRecords.js, which makes that choice.

// The pause between the end of one background check and the start of the next.
export const ProbeIntervalMs = 30_000

const state = reactive({
  offline: false,
  // RFC 3339 time of the last good answer from the catalogue, or null when unknown.
  lastContact: null,
  // Why the catalogue's last request failed, as the launcher told it ({ kind, message }), or
  // null while it answers or nothing is known.
  failure: null,
  // How many times a background check found the catalogue answering again; the root view
  // watches it to show the live library.
  returns: 0,
})

let timer = null
let probing = false

function stopProbing() {
  clearTimeout(timer)
  timer = null
}

// Schedules the next check. The next one is only planned once the last one has ended, so
// a slow answer can never overlap with another check.
function scheduleProbe() {
  stopProbing()
  timer = setTimeout(probe, ProbeIntervalMs)
}

async function probe() {
  timer = null
  if (!state.offline) return
  // A check from before offline mode last started may still be waiting for its answer.
  if (probing) {
    scheduleProbe()
    return
  }
  probing = true
  let answered = false
  try {
    answered = (await ProbeCatalogue()) === true
  } catch (err) {
    console.error('ProbeCatalogue:', err)
  } finally {
    probing = false
  }
  // Offline mode may have ended (or ended and started again) while the answer was awaited;
  // only the mode as it is now matters.
  if (!state.offline) return
  if (answered) {
    leaveOffline()
    state.returns++
  } else if (timer === null) {
    scheduleProbe()
  }
}

// The launcher's word on a failed request, or null.
function failureOf(status) {
  const failure = status?.failure
  if (status?.reachable !== false || failure == null || typeof failure.message !== 'string') return null
  return { kind: String(failure.kind ?? ''), message: failure.message }
}

// Asks the launcher how the catalogue fared and keeps the reason of a failure. When it failed
// at the last request and a library can be built from what was kept, offline mode starts (or
// goes on) and the answer is true; otherwise (also when the launcher cannot tell) the page
// stays with the live catalogue.
async function enterOfflineIfUnreachable() {
  let status
  try {
    status = await GetCatalogueStatus()
  } catch (err) {
    console.error('GetCatalogueStatus:', err)
    return false
  }
  state.failure = failureOf(status)
  if (status?.reachable !== false || status?.cached !== true) return false
  const already = state.offline
  state.offline = true
  state.lastContact = typeof status.lastContact === 'string' ? status.lastContact : null
  // Several screens may find the failure at once; one background check is enough.
  if (!already) scheduleProbe()
  return true
}

// The time a kept answer was saved stands in for the last contact when the launcher did not
// give one.
function noteSavedAt(savedAt) {
  if (state.offline && state.lastContact === null && typeof savedAt === 'string') {
    state.lastContact = savedAt
  }
}

// Back to the live catalogue, without a background check left behind.
function leaveOffline() {
  stopProbing()
  state.offline = false
  state.lastContact = null
  state.failure = null
}

export function useCatalogueMode() {
  return {
    state: readonly(state),
    enterOfflineIfUnreachable,
    noteSavedAt,
    leaveOffline,
  }
}
