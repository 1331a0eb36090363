// A stand-in for src/bridge used by the screen tests: every call is a mock whose answer
// each test chooses, and emit() delivers an event to every listener, the way the
// launcher's shell does.
import { vi } from 'vitest'

const listeners = new Map()

export const CheckForAppUpdates = vi.fn()
export const DeleteApp = vi.fn()
export const GetAppMetadata = vi.fn()
export const GetLauncherMetadata = vi.fn()
export const IndexLauncherApps = vi.fn()
export const InstallApp = vi.fn()
export const IsAppInstalled = vi.fn()
export const LaunchApp = vi.fn()
export const OpenUrl = vi.fn()
export const UpdateApp = vi.fn()
export const UpdateLauncher = vi.fn()
export const GetCatalogueStatus = vi.fn()
export const ProbeCatalogue = vi.fn()
export const GetCachedLibrary = vi.fn()
export const GetCachedAppMetadata = vi.fn()
export const IsAppInstalledLocally = vi.fn()
export const LaunchInstalledApp = vi.fn()

// Like the window's shell, listen can hand back a function that ends the subscription;
// by default it hands back nothing, as a shell without that function would.
let endable = false

export function endableSubscriptions() {
  endable = true
}

export const listen = vi.fn((name, callback) => {
  if (!listeners.has(name)) listeners.set(name, [])
  const list = listeners.get(name)
  const entry = (...values) => callback(...values)
  list.push(entry)
  if (!endable) return undefined
  return () => {
    const at = list.indexOf(entry)
    if (at >= 0) list.splice(at, 1)
  }
})

export function emit(name, ...values) {
  for (const callback of listeners.get(name) ?? []) callback(...values)
}

export function listenerCount(name) {
  return (listeners.get(name) ?? []).length
}

const calls = {
  CheckForAppUpdates,
  DeleteApp,
  GetAppMetadata,
  GetLauncherMetadata,
  IndexLauncherApps,
  InstallApp,
  IsAppInstalled,
  LaunchApp,
  OpenUrl,
  UpdateApp,
  UpdateLauncher,
  GetCatalogueStatus,
  ProbeCatalogue,
  GetCachedLibrary,
  GetCachedAppMetadata,
  IsAppInstalledLocally,
  LaunchInstalledApp,
}

// Every call starts out answering like a launcher with nothing installed and no update;
// UpdateLauncher never settles unless a test says so, as when an update goes through. The
// catalogue has not been asked yet, nothing was kept of it, and it does not answer a check.
export function resetBridge() {
  listeners.clear()
  endable = false
  for (const fn of Object.values(calls)) fn.mockReset()
  listen.mockClear()
  CheckForAppUpdates.mockResolvedValue(0)
  DeleteApp.mockResolvedValue(null)
  GetAppMetadata.mockResolvedValue({})
  GetLauncherMetadata.mockResolvedValue({})
  IndexLauncherApps.mockResolvedValue([])
  InstallApp.mockResolvedValue(null)
  IsAppInstalled.mockResolvedValue(false)
  LaunchApp.mockResolvedValue(null)
  OpenUrl.mockResolvedValue(null)
  UpdateApp.mockResolvedValue(null)
  UpdateLauncher.mockReturnValue(new Promise(() => {}))
  GetCatalogueStatus.mockResolvedValue({ reachable: null, lastContact: null, cached: false })
  ProbeCatalogue.mockResolvedValue(false)
  GetCachedLibrary.mockRejectedValue(new Error('no cached library'))
  GetCachedAppMetadata.mockRejectedValue(new Error('no cached app'))
  IsAppInstalledLocally.mockResolvedValue(false)
  LaunchInstalledApp.mockResolvedValue(null)
}
