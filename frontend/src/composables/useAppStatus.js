import { computed, ref, unref, watch } from 'vue'
import { appDownload } from './appDownloads'
import { appStatus } from './catalogueRecords'
import { useCatalogueMode } from './useCatalogueMode'

// The installed / installing / update state of one application, shared by the library
// card and the application overview (through useAppActions). The installed and update values
// start unset (which the buttons read as false, so Install shows until the first refresh
// ends); whether a download is under way comes from the page's one store of downloads
// (appDownloads), and each end of a download of this application refreshes the rest.
//
// logPrefix starts the console line that reports the update check, so that the card's
// and the overview's lines can be told apart.
//
// Where the answers come from, live or kept, is catalogueRecords' choice: a failed check
// never turns an installed application into one to install, and whether an update exists is
// unknown while the catalogue cannot say.
export function useAppStatus(appId, { logPrefix = 'updateAppInstalledStatus' } = {}) {
  const installed = ref(undefined)
  const updateAvailable = ref(undefined)
  const catalogue = useCatalogueMode()
  const offline = computed(() => catalogue.state.offline)
  const download = computed(() => appDownload(unref(appId)))
  const installing = computed(() => download.value.installing)

  async function updateAppInstalledStatus() {
    const status = await appStatus(unref(appId), { installed: installed.value })
    installed.value = status.installed
    updateAvailable.value = status.updateAvailable
    if (!offline.value) console.log(`${logPrefix} update available:`, updateAvailable.value)
  }

  watch(
    () => download.value.ended,
    () => updateAppInstalledStatus(),
  )

  return { installed, installing, updateAvailable, offline, updateAppInstalledStatus }
}
