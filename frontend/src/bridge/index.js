// The page's only door to the launcher's back end. The window shell serves two small
// scripts before this bundle runs; together they define window.launcher with
// call(name, ...args), a promise of the operation's JSON result that is rejected with an
// Error carrying the operation's error text, and on(name, callback), which hands every
// later occurrence of an event to the callback with the event's values as separate
// arguments. Screens import the named functions below instead of reaching for
// window.launcher, so that tests can replace this one module with a fake.

function shellBridge() {
  return typeof window === 'undefined' ? undefined : window.launcher
}

function call(name, ...args) {
  const bridge = shellBridge()
  if (!bridge || typeof bridge.call !== 'function') {
    return Promise.reject(new Error(`launcher bridge is not available for ${name}`))
  }
  try {
    return Promise.resolve(bridge.call(name, ...args))
  } catch (err) {
    return Promise.reject(err)
  }
}

export const CheckForAppUpdates = (appId) => call('CheckForAppUpdates', appId)
export const DeleteApp = (appId) => call('DeleteApp', appId)
export const GetAppMetadata = (appId) => call('GetAppMetadata', appId)
export const GetLauncherMetadata = () => call('GetLauncherMetadata')
export const IndexLauncherApps = (offset, limit) => call('IndexLauncherApps', offset, limit)
export const InstallApp = (appId) => call('InstallApp', appId)
export const IsAppInstalled = (appId) => call('IsAppInstalled', appId)
export const LaunchApp = (appId) => call('LaunchApp', appId)
export const OpenUrl = (url) => call('OpenUrl', url)
export const UpdateApp = (appId) => call('UpdateApp', appId)
export const UpdateLauncher = () => call('UpdateLauncher')

// What keeps installed applications usable while the catalogue does not answer: the
// catalogue's reachability at the last request, one request that tells whether it answers
// now, the library and an application's record as the launcher last received them, and the
// installed check and the start of an installed application, both without the catalogue.
export const GetCatalogueStatus = () => call('GetCatalogueStatus')
export const ProbeCatalogue = () => call('ProbeCatalogue')
export const GetCachedLibrary = () => call('GetCachedLibrary')
export const GetCachedAppMetadata = (appId) => call('GetCachedAppMetadata', appId)
export const IsAppInstalledLocally = (appId) => call('IsAppInstalledLocally', appId)
export const LaunchInstalledApp = (appId) => call('LaunchInstalledApp', appId)

let warnedMissing = false

// Subscribes callback to every future occurrence of the event. Gives back whatever the
// shell gives back for the subscription (a function that ends it, where the shell offers
// one), or undefined. Outside the launcher's window (the development server) there is no
// shell, so nothing will ever arrive; that is said once on the console instead of
// breaking every screen.
export function listen(name, callback) {
  const bridge = shellBridge()
  if (!bridge || typeof bridge.on !== 'function') {
    if (!warnedMissing) {
      warnedMissing = true
      console.warn('launcher bridge is not available: events will not arrive')
    }
    return undefined
  }
  return bridge.on(name, callback)
}
