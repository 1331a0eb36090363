import { computed, unref } from 'vue'
import { InstallApp, UpdateApp } from '@/bridge'
import { UpdateAvailability } from '@/constants'
import { launchApp } from './catalogueRecords'
import { useAppStatus } from './useAppStatus'

// The actions on one application, for the library card and the overview alike: which
// buttons fit its state, and what a click on each does.
//
// One rule decides both. Install fits an application that is not installed; Update one that
// is installed and has an update; Launch one that is installed. Nothing fits while a download
// of it is under way, and offline (the catalogue does not answer) nothing can be downloaded,
// so only Launch remains. A click checks the status afresh and goes on only when its button
// still fits; otherwise it says on the console why not.

// Why `action` ('install', 'update' or 'launch') does not fit the state, in words for the
// console, or '' when it does. Unset values count as false.
export function refusal(action, { installed, installing, updateAvailable, offline } = {}) {
  if (installing) return 'App is installing.'
  if (action !== 'launch' && offline) return 'Nothing can be downloaded offline.'
  switch (action) {
    case 'install':
      return installed ? 'App is already installed.' : ''
    case 'update':
      if (!installed) return 'App is not installed.'
      if (updateAvailable === UpdateAvailability.Available) return ''
      return updateAvailable === UpdateAvailability.UpToDate ? 'App is up to date.' : 'No update is known.'
    case 'launch':
      return installed ? '' : 'App is not installed.'
    default:
      return `unknown action ${action}`
  }
}

// The buttons that fit the state, and whether to say, offline, that the application is not
// installed (in place of an Install that cannot work).
export function appButtons(state = {}) {
  return {
    install: refusal('install', state) === '',
    update: refusal('update', state) === '',
    launch: refusal('launch', state) === '',
    notInstalled: Boolean(state.offline && !state.installed && !state.installing),
  }
}

// The launcher's operation behind each action, as the console names a failure of it; Launch
// may use another (launchApp says which).
const Operations = Object.freeze({ install: 'InstallApp', update: 'UpdateApp', launch: 'LaunchApp' })

// The status of the application `appId` (useAppStatus, with its logPrefix), the buttons that
// fit it, and the three actions, each taking the click's event. A click is the button's
// alone: it neither follows a link nor reaches the element around the buttons (the card,
// whose own click opens the overview).
export function useAppActions(appId, options = {}) {
  const status = useAppStatus(appId, options)
  const { installed, installing, updateAvailable, offline, updateAppInstalledStatus } = status
  const state = () => ({
    installed: installed.value,
    installing: installing.value,
    updateAvailable: updateAvailable.value,
    offline: offline.value,
  })
  const buttons = computed(() => appButtons(state()))

  // True (after saying why) when the action does not fit the state as it is now.
  function refused(action) {
    const why = refusal(action, state())
    if (why) console.warn(why)
    return why !== ''
  }

  // Runs the action when it fits before and after a refresh of the status. `start` gives
  // { name, started }: the launcher's operation, for the console, and its promise.
  async function run(action, event, start) {
    event?.preventDefault()
    event?.stopPropagation()
    let name = Operations[action]
    try {
      if (refused(action)) return
      await updateAppInstalledStatus()
      if (refused(action)) return
      const call = start(unref(appId))
      name = call.name
      await call.started
    } catch (err) {
      console.error(`${name}:`, err)
    }
  }

  const install = (event) => run('install', event, (id) => ({ name: Operations.install, started: InstallApp(id) }))
  const update = (event) => run('update', event, (id) => ({ name: Operations.update, started: UpdateApp(id) }))
  // Offline, the application is started from what is on disk, without asking the catalogue
  // (catalogueRecords chooses, once the status is fresh).
  function launch(event) {
    console.log('Launch app:', unref(appId))
    return run('launch', event, launchApp)
  }

  return { ...status, buttons, install, update, launch }
}
