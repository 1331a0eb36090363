import {
  CheckForAppUpdates,
  GetAppMetadata,
  GetCachedAppMetadata,
  GetCachedLibrary,
  GetLauncherMetadata,
  IndexLauncherApps,
  IsAppInstalled,
  IsAppInstalledLocally,
  LaunchApp,
  LaunchInstalledApp,
} from '@/bridge'
import { AppsLimit, AppsOffset, UpdateAvailability } from '@/constants'
import { useCatalogueMode } from './useCatalogueMode'

// The one place where the page chooses between the live catalogue and the answers the
// launcher kept of it. Screens ask here for the library, the launcher's and an application's
// record, an application's status and its start, and never call those operations themselves.
//
// Online, each answer comes from the catalogue. When a live request fails, the launcher is
// asked why; if the catalogue could not give its answer and a library was kept, the page goes
// offline (useCatalogueMode) and the kept answer is given instead. Offline, the catalogue is
// not asked at all until the background check finds it again.

const mode = useCatalogueMode()

// The library could be had neither live nor kept. `failure` is the launcher's word on the
// catalogue ({ kind, message }), or null when it has none (the failure was not the
// catalogue's, or the launcher could not tell).
export class CatalogueUnavailable extends Error {
  constructor(cause, failure) {
    super(cause instanceof Error ? cause.message : String(cause))
    this.name = 'CatalogueUnavailable'
    this.cause = cause
    this.failure = failure ?? null
  }
}

// Runs a live request. On failure: { offline: true } when the page has gone offline, so that
// the kept answer can be given; otherwise the failure is thrown on as it came.
async function live(request) {
  try {
    return { answer: await request() }
  } catch (err) {
    if (await mode.enterOfflineIfUnreachable()) return { offline: true }
    throw err
  }
}

// { launcher, apps } of the library: the launcher's record and the first page of its
// applications. `apps` may be null (a list without data). When neither the live nor a kept
// library can be had, fails with CatalogueUnavailable.
export async function loadLibrary() {
  if (!mode.state.offline) {
    let got
    try {
      got = await live(async () => {
        const launcher = await GetLauncherMetadata()
        return { launcher, apps: await IndexLauncherApps(AppsOffset, AppsLimit) }
      })
    } catch (err) {
      throw new CatalogueUnavailable(err, mode.state.failure)
    }
    if (!got.offline) return got.answer
  }
  const library = await GetCachedLibrary()
  mode.noteSavedAt(library?.savedAt)
  return { launcher: library?.launcher ?? {}, apps: library?.apps }
}

// The launcher's record, or null when none was kept.
export async function loadLauncher() {
  if (!mode.state.offline) {
    const got = await live(() => GetLauncherMetadata())
    if (!got.offline) return got.answer
  }
  const library = await GetCachedLibrary()
  mode.noteSavedAt(library?.savedAt)
  return library?.launcher ?? null
}

// One application's record.
export async function loadApp(id) {
  if (!mode.state.offline) {
    const got = await live(() => GetAppMetadata(id))
    if (!got.offline) return got.answer
  }
  return (await GetCachedAppMetadata(id))?.app
}

// Whether the application is installed and whether an update is available, from what is
// known before (`known`, the values shown now). Installed is a fact of the disk: a failed
// check never turns an installed application into one to install; when the launcher cannot
// tell, the disk is asked, and when that fails too, what was known stays. The update state is
// Unknown whenever the catalogue cannot say.
export async function appStatus(id, known = {}) {
  if (mode.state.offline) {
    return { installed: await installedOnDisk(id, known.installed), updateAvailable: UpdateAvailability.Unknown }
  }
  let installed
  try {
    installed = await IsAppInstalled(id)
  } catch (err) {
    // The launcher answers "not installed" and "no answer" alike with a failure.
    console.error('updateAppInstalledStatus:', err)
    installed = await installedOnDisk(id, known.installed)
  }
  let updateAvailable
  try {
    updateAvailable = await CheckForAppUpdates(id)
  } catch (err) {
    console.error('updateAppInstalledStatus:', err)
    updateAvailable = UpdateAvailability.Unknown
    // When the catalogue was what failed, the page goes on with the kept library.
    await mode.enterOfflineIfUnreachable()
  }
  return { installed, updateAvailable }
}

async function installedOnDisk(id, known) {
  try {
    return await IsAppInstalledLocally(id)
  } catch (err) {
    console.error('IsAppInstalledLocally:', err)
    return known === true
  }
}

// Starts the installed application: through the catalogue online (the launcher falls back on
// the disk when the catalogue fails), from the disk alone offline. `name` is the operation's
// name, for the console.
export function launchApp(id) {
  return mode.state.offline
    ? { name: 'LaunchInstalledApp', started: LaunchInstalledApp(id) }
    : { name: 'LaunchApp', started: LaunchApp(id) }
}
