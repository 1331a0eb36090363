import { computed, ref, unref } from 'vue'
import { CheckForAppUpdates, IsAppInstalled, IsAppInstalledLocally } from '@/bridge'
import { Events, UpdateAvailability } from '@/constants'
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
// Offline, the installed check is made on disk alone and no update check is made: whether
// an update exists is unknown until the catalogue answers again.
export function useAppStatus(appId, { logPrefix = 'updateAppInstalledStatus' } = {}) {
  const installed = ref(undefined)
  const installing = ref(undefined)
  const updateAvailable = ref(undefined)
  const catalogue = useCatalogueMode()
  const offline = computed(() => catalogue.state.offline)

  async function updateAppInstalledStatus() {
    const id = unref(appId)
    try {
      if (offline.value) {
        installed.value = await IsAppInstalledLocally(id)
        installing.value = false
        updateAvailable.value = UpdateAvailability.Unknown
        return
      }
      installed.value = await IsAppInstalled(id)
      installing.value = false
      updateAvailable.value = await CheckForAppUpdates(id)
      console.log(`${logPrefix} update available:`, updateAvailable.value)
    } catch (err) {
      installed.value = false
      installing.value = false
      updateAvailable.value = UpdateAvailability.Unknown
      console.error('updateAppInstalledStatus:', err)
    }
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
