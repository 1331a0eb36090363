// Names under which the screens refer to the launcher's events.
export const Events = Object.freeze({
  LauncherUpdateAvailable: 'launcher-update-available',
  LauncherUpdateProgress: 'launcher-update-progress',
  LauncherUpdateDownloaded: 'launcher-update-downloaded',
  // The launcher does not emit these two today; the self-update screen listens for them
  // so that a failed download can be reported and a finished one can lead on.
  LauncherUpdateFailed: 'launcher-update-failed',
  LauncherReady: 'launcher-ready',
  AppUpdateProgress: 'app-update-progress',
  AppUpdateExtracting: 'app-update-extracting',
  AppUpdateFailed: 'app-update-failed',
  AppUpdateCompleted: 'app-update-completed',
})

// The result of an update check, as the launcher sends it: a bare number.
export const UpdateAvailability = Object.freeze({
  UpToDate: 0,
  Available: 1,
  Unknown: -1,
})

// Opened in the system's browser by the "Powered by" link.
export const MakerUrl = 'https://zokar.com'

// Only the first page of the launcher's applications is ever fetched.
export const AppsOffset = 0
export const AppsLimit = 100
