import { computed, ref, unref } from 'vue'
import { Events } from '@/constants'
import { appStatus } from './catalogueRecords'
import { useCatalogueMode } from './useCatalogueMode'
import { useLauncherEvents } from './useLauncherEvents'

// The installed / installing / update state of one application, shared by the library
// card and the application overview. The values start unset (which the buttons read as
// false, so Install shows until the first refresh ends) and follow the launcher's
// download events for this application.
//
// logPrefix starts the console line that reports the update check, so that the card's
// and the overview's lines can be told apart.
//
// Where the answers come from, live or kept, is catalogueRecords' choice: a failed check
// never turns an installed application into one to install, and whether an update exists is
// unknown while the catalogue cannot say.
export function useAppStatus(appId, { logPrefix = 'updateAppInstalledStatus' } = {}) {
  const installed = ref(undefined)
  const installing = ref(undefined)
  const updateAvailable = ref(undefined)
  const catalogue = useCatalogueMode()
  const offline = computed(() => catalogue.state.offline)

  async function updateAppInstalledStatus() {
    const status = await appStatus(unref(appId), { installed: installed.value })
    installed.value = status.installed
    installing.value = false
    updateAvailable.value = status.updateAvailable
    if (!offline.value) console.log(`${logPrefix} update available:`, updateAvailable.value)
  }

  const isThisApp = (app) => app != null && app.id === unref(appId)

  const on = useLauncherEvents()
  on(Events.AppUpdateProgress, (app, received, total) => {
    if (isThisApp(app) && received / total < 1) installing.value = true
  })
  on(Events.AppUpdateCompleted, (app) => {
    if (isThisApp(app)) updateAppInstalledStatus()
  })
  on(Events.AppUpdateFailed, (app, message) => {
    console.warn('AppUpdateFailed:', message)
    if (isThisApp(app)) updateAppInstalledStatus()
  })

  return { installed, installing, updateAvailable, offline, updateAppInstalledStatus }
}
