// The page while the catalogue does not answer: the library and the application pages built
// from what the launcher kept, the launch of installed applications, and the way back to
// the live catalogue.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import * as bridge from '@/bridge'
import AppActions from '@/components/AppActions.vue'
import { UpdateAvailability } from '@/constants'
import { emit, resetBridge } from './fake-bridge.js'
import { buttonTexts, mountPage, settle, spyConsole } from './helpers.js'

vi.mock('@/bridge', () => import('./fake-bridge.js'))

const app = (id, extra = {}) => ({ id, name: `App ${id}`, ...extra })

const lastContact = '2026-12-14T18:30:00Z'
const savedAt = '2026-12-14T17:05:00Z'
const unreachable = { reachable: false, lastContact, cached: true }

// The readable local time the notice is expected to show.
const shown = (time) =>
  new Date(time).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' })

function keptLibrary(apps, extra = {}) {
  return {
    launcher: { id: 'l1', apps: { entities: apps.map(({ id }) => ({ id })) } },
    apps,
    savedAt,
    age: 5_000,
    ...extra,
  }
}

// Every operation of the launcher that asks the catalogue; none of them may run while offline.
const catalogueCalls = [
  'GetLauncherMetadata',
  'IndexLauncherApps',
  'GetAppMetadata',
  'IsAppInstalled',
  'CheckForAppUpdates',
  'LaunchApp',
  'InstallApp',
  'UpdateApp',
]

function expectNoCatalogueCall() {
  for (const name of catalogueCalls) expect(bridge[name], name).not.toHaveBeenCalled()
}

// The self-update screen after a failed check, then a click on Continue.
async function continueAfterFailedCheck(status = unreachable) {
  bridge.UpdateLauncher.mockRejectedValue(new Error('failed to get launcher: timeout'))
  if (status instanceof Error) bridge.GetCatalogueStatus.mockRejectedValue(status)
  else bridge.GetCatalogueStatus.mockResolvedValue(status)
  const page = await mountPage('/self-update')
  const [, continueButton] = page.wrapper.findAll('.update .buttons button')
  expect(continueButton.text()).toBe('Continue')
  await continueButton.trigger('click')
  await settle()
  return page
}

const notice = (wrapper) => wrapper.find('.offline-notice')
const titles = (wrapper) => wrapper.findAll('.library-card-title').map((t) => t.text())
const card = (wrapper, index = 0) => wrapper.findAll('.library-card')[index]

let consoleSpy

beforeEach(() => {
  resetBridge()
  consoleSpy = spyConsole()
})

afterEach(() => {
  vi.useRealTimers()
})

describe('Continue after a failed update check', () => {
  test('with the catalogue unreachable and a library kept, opens that one at once', async () => {
    bridge.GetCachedLibrary.mockResolvedValue(keptLibrary([app('a'), app('b')]))
    const { wrapper, router } = await continueAfterFailedCheck()

    expect(router.currentRoute.value.path).toBe('/library')
    expect(titles(wrapper)).toEqual(['App a', 'App b'])
    expect(bridge.GetCachedLibrary).toHaveBeenCalledOnce()
    expect(notice(wrapper).text()).toBe(`Offline · last connected ${shown(lastContact)}`)
    expect(notice(wrapper).find('time').attributes('datetime')).toBe(lastContact)
    // No second round of requests: neither the update check nor the catalogue is asked again,
    // and the background check waits for its first 30 seconds.
    expect(bridge.UpdateLauncher).toHaveBeenCalledOnce()
    expect(bridge.ProbeCatalogue).not.toHaveBeenCalled()
    expectNoCatalogueCall()
  })

  test.each([
    ['unreachable, nothing kept', { reachable: false, lastContact: null, cached: false }],
    ['reachable at the last request', { reachable: true, lastContact, cached: true }],
    ['not asked yet in this run', { reachable: null, lastContact, cached: true }],
    ['nothing (the status fails)', new Error('unknown operation')],
  ])('when the launcher tells %s, opens the live library', async (_, status) => {
    bridge.IndexLauncherApps.mockResolvedValue([app('x'), app('y')])
    const { wrapper, router } = await continueAfterFailedCheck(status)

    expect(router.currentRoute.value.path).toBe('/library')
    expect(bridge.GetLauncherMetadata).toHaveBeenCalledOnce()
    expect(bridge.IndexLauncherApps).toHaveBeenCalledExactlyOnceWith(0, 100)
    expect(titles(wrapper)).toEqual(['App x', 'App y'])
    expect(bridge.GetCachedLibrary).not.toHaveBeenCalled()
    expect(notice(wrapper).exists()).toBe(false)
  })

  test.each([
    ['the last contact', lastContact, keptLibrary([app('a'), app('b')]), shown(lastContact)],
    ['the time the library was kept', null, keptLibrary([app('a'), app('b')]), shown(savedAt)],
    ['no time at all', null, keptLibrary([app('a'), app('b')], { savedAt: undefined }), null],
  ])('the notice tells %s', async (_, contact, library, time) => {
    bridge.GetCachedLibrary.mockResolvedValue(library)
    const { wrapper } = await continueAfterFailedCheck({ ...unreachable, lastContact: contact })
    expect(notice(wrapper).text()).toBe(time ? `Offline · last connected ${time}` : 'Offline')
    expect(notice(wrapper).find('.offline-label').text()).toBe('Offline')
  })

  test('a kept library that cannot be read shows the notice and no cards', async () => {
    const { wrapper, router } = await continueAfterFailedCheck()
    expect(router.currentRoute.value.path).toBe('/library')
    expect(notice(wrapper).exists()).toBe(true)
    expect(wrapper.findAll('.library-card')).toHaveLength(0)
    expect(consoleSpy.error).toHaveBeenCalledWith(new Error('no cached library'))
    expectNoCatalogueCall()
  })
})

describe('offline library card', () => {
  async function offlineLibrary() {
    bridge.GetCachedLibrary.mockResolvedValue(keptLibrary([app('a'), app('b')]))
    return continueAfterFailedCheck()
  }

  test.each([
    ['installed', true, ['Launch'], false],
    ['not installed', false, [], true],
  ])('of an application %s shows %j, no Install or Update', async (_, installed, buttons, hint) => {
    bridge.IsAppInstalledLocally.mockResolvedValue(installed)
    // What the live catalogue would have said: an update, which must not be offered.
    bridge.CheckForAppUpdates.mockResolvedValue(UpdateAvailability.Available)
    const { wrapper } = await offlineLibrary()

    expect(buttonTexts(card(wrapper))).toEqual(buttons)
    expect(card(wrapper).find('.offline-hint').exists()).toBe(hint)
    if (hint) expect(card(wrapper).find('.offline-hint').text()).toBe('Not installed')
    expect(bridge.IsAppInstalledLocally).toHaveBeenCalledWith('a')
    expect(bridge.IsAppInstalledLocally).toHaveBeenCalledWith('b')
    expectNoCatalogueCall()
  })

  test('Launch starts the installed application without the catalogue and stays here', async () => {
    bridge.IsAppInstalledLocally.mockResolvedValue(true)
    const { wrapper, router } = await offlineLibrary()
    await card(wrapper, 1).find('.buttons .button').trigger('click')
    await settle()

    expect(bridge.LaunchInstalledApp).toHaveBeenCalledExactlyOnceWith('b')
    expect(router.currentRoute.value.path).toBe('/library')
    expectNoCatalogueCall()
  })

  test('a failed offline launch is logged under its own name', async () => {
    const err = new Error('failed to find executable')
    bridge.IsAppInstalledLocally.mockResolvedValue(true)
    bridge.LaunchInstalledApp.mockRejectedValue(err)
    const { wrapper } = await offlineLibrary()
    await card(wrapper).find('.buttons .button').trigger('click')
    await settle()

    expect(consoleSpy.error).toHaveBeenCalledWith('LaunchInstalledApp:', err)
    expect(buttonTexts(card(wrapper))).toEqual(['Launch'])
  })
})

describe('offline application pages', () => {
  const keptApp = {
    app: app('only', { description: 'Kept.', releases: { entities: [{ version: '3.1.0' }] } }),
    savedAt,
    age: 60,
  }

  test('a single kept application opens its overview from the kept records', async () => {
    bridge.GetCachedLibrary.mockResolvedValue(keptLibrary([app('only')]))
    bridge.GetCachedAppMetadata.mockResolvedValue(keptApp)
    bridge.IsAppInstalledLocally.mockResolvedValue(true)
    const { wrapper, router } = await continueAfterFailedCheck()

    expect(router.currentRoute.value.path).toBe('/apps/only/overview')
    expect(bridge.GetCachedAppMetadata).toHaveBeenCalledWith('only')
    expect(wrapper.find('.app-name').text()).toBe('App only')
    expect(wrapper.find('.app-release-heading').text()).toBe('3.1.0')
    expect(wrapper.find('.app-description').text()).toBe('Kept.')
    expect(wrapper.find('.app-nav a[href="/library"]').exists()).toBe(true)
    expect(notice(wrapper).text()).toBe(`Offline · last connected ${shown(lastContact)}`)
    expect(buttonTexts(wrapper.find('.app-actions'))).toEqual(['Launch'])

    await wrapper.find('.app-actions .button').trigger('click')
    await settle()
    expect(bridge.LaunchInstalledApp).toHaveBeenCalledExactlyOnceWith('only')
    expectNoCatalogueCall()
  })

  test('an application that is not installed offers nothing to click on its overview', async () => {
    bridge.GetCachedLibrary.mockResolvedValue(keptLibrary([app('a'), app('b')]))
    bridge.GetCachedAppMetadata.mockResolvedValue({ ...keptApp, app: app('b') })
    const { wrapper, router } = await continueAfterFailedCheck()
    await card(wrapper, 1).trigger('click')
    await settle()

    expect(router.currentRoute.value.path).toBe('/apps/b/overview')
    expect(bridge.GetCachedAppMetadata).toHaveBeenCalledWith('b')
    expect(buttonTexts(wrapper.find('.app-actions'))).toEqual([])
    expect(wrapper.find('.app-actions .offline-hint').text()).toBe('Not installed')
    expectNoCatalogueCall()
  })
})

describe('background check while offline', () => {
  // Only the timeouts are faked: the test helpers wait on the real setImmediate.
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
  })

  test.each([
    ['the library', [app('a'), app('b')], '/library'],
    ["a single application's overview", [app('only')], '/apps/only/overview'],
  ])('from %s, asks every 30 s and goes back to the live library', async (_, kept, path) => {
    bridge.GetCachedLibrary.mockResolvedValue(keptLibrary(kept))
    bridge.GetCachedAppMetadata.mockResolvedValue({ app: app('only'), savedAt, age: 1 })
    const { wrapper, router } = await continueAfterFailedCheck()
    expect(router.currentRoute.value.path).toBe(path)

    await vi.advanceTimersByTimeAsync(29_999)
    expect(bridge.ProbeCatalogue).not.toHaveBeenCalled()
    await vi.advanceTimersByTimeAsync(1)
    expect(bridge.ProbeCatalogue).toHaveBeenCalledOnce()
    await vi.advanceTimersByTimeAsync(30_000)
    await settle()
    expect(bridge.ProbeCatalogue).toHaveBeenCalledTimes(2)
    // No answer yet: the page stays offline and the catalogue is left alone.
    expect(router.currentRoute.value.path).toBe(path)
    expect(notice(wrapper).exists()).toBe(true)
    expectNoCatalogueCall()

    bridge.ProbeCatalogue.mockResolvedValue(true)
    bridge.IndexLauncherApps.mockResolvedValue([app('x'), app('y'), app('z')])
    await vi.advanceTimersByTimeAsync(30_000)
    await settle()
    expect(bridge.ProbeCatalogue).toHaveBeenCalledTimes(3)
    expect(router.currentRoute.value.path).toBe('/library')
    expect(bridge.GetLauncherMetadata).toHaveBeenCalledOnce()
    expect(bridge.IndexLauncherApps).toHaveBeenCalledExactlyOnceWith(0, 100)
    expect(titles(wrapper)).toEqual(['App x', 'App y', 'App z'])
    expect(notice(wrapper).exists()).toBe(false)
    // The live cards ask the catalogue again.
    expect(bridge.IsAppInstalled).toHaveBeenCalledWith('x')

    // Online again: no check is left running.
    expect(vi.getTimerCount()).toBe(0)
    await vi.advanceTimersByTimeAsync(120_000)
    expect(bridge.ProbeCatalogue).toHaveBeenCalledTimes(3)
  })

  test('never starts a check while the last one is still waiting for its answer', async () => {
    let answer
    bridge.ProbeCatalogue.mockReturnValue(new Promise((resolve) => (answer = resolve)))
    bridge.GetCachedLibrary.mockResolvedValue(keptLibrary([app('a'), app('b')]))
    await continueAfterFailedCheck()

    await vi.advanceTimersByTimeAsync(30_000)
    await vi.advanceTimersByTimeAsync(120_000)
    expect(bridge.ProbeCatalogue).toHaveBeenCalledOnce()

    bridge.ProbeCatalogue.mockResolvedValue(false)
    answer(false)
    await settle()
    await vi.advanceTimersByTimeAsync(30_000)
    expect(bridge.ProbeCatalogue).toHaveBeenCalledTimes(2)
  })

  test('a check left waiting from an earlier offline spell gets no second beside it', async () => {
    let answer
    bridge.ProbeCatalogue.mockReturnValue(new Promise((resolve) => (answer = resolve)))
    bridge.GetCachedLibrary.mockResolvedValue(keptLibrary([app('a'), app('b')]))
    const { wrapper, router } = await continueAfterFailedCheck()
    await vi.advanceTimersByTimeAsync(30_000)
    expect(bridge.ProbeCatalogue).toHaveBeenCalledOnce()

    // The start screen once finds the launcher current (online), then fails again, and
    // Continue starts offline mode anew while the first check still waits.
    bridge.UpdateLauncher.mockResolvedValueOnce({ upToDate: true })
    await router.push('/self-update')
    await settle()
    expect(notice(wrapper).exists()).toBe(false)
    await router.push('/self-update')
    await settle()
    await wrapper.findAll('.update .buttons button')[1].trigger('click')
    await settle()
    expect(notice(wrapper).exists()).toBe(true)

    await vi.advanceTimersByTimeAsync(90_000)
    expect(bridge.ProbeCatalogue).toHaveBeenCalledOnce()

    // Once the old check has answered, the new spell checks on its own.
    answer(false)
    await settle()
    await vi.advanceTimersByTimeAsync(30_000)
    expect(bridge.ProbeCatalogue).toHaveBeenCalledTimes(2)
  })

  test('stops when the page goes away', async () => {
    bridge.GetCachedLibrary.mockResolvedValue(keptLibrary([app('a'), app('b')]))
    const { wrapper } = await continueAfterFailedCheck()
    expect(vi.getTimerCount()).toBe(1)

    wrapper.unmount()
    expect(vi.getTimerCount()).toBe(0)
    await vi.advanceTimersByTimeAsync(120_000)
    expect(bridge.ProbeCatalogue).not.toHaveBeenCalled()
  })

  test('a Retry that finds no update ends offline mode and opens the live library', async () => {
    bridge.GetCachedLibrary.mockResolvedValue(keptLibrary([app('a'), app('b')]))
    const { wrapper, router } = await continueAfterFailedCheck()
    // Back on the start screen, whose check fails again; Retry then finds the launcher current.
    router.back()
    await settle()
    expect(router.currentRoute.value.path).toBe('/self-update')
    bridge.UpdateLauncher.mockResolvedValue({ upToDate: true })
    await wrapper.find('.update .buttons button').trigger('click')
    await settle()

    expect(router.currentRoute.value.path).toBe('/library')
    expect(notice(wrapper).exists()).toBe(false)
    expect(bridge.GetLauncherMetadata).toHaveBeenCalledOnce()
    expect(vi.getTimerCount()).toBe(0)
  })
})

// The page moves to the kept library by itself whenever a live request fails and the launcher
// says that the catalogue could not give its answer, not only from Continue.
describe('a live request that fails', () => {
  const down = {
    reachable: false,
    lastContact,
    cached: true,
    failure: { kind: 'status', message: 'the server answered 503' },
  }
  const err = new Error('failed to get launcher metadata: the server answered 503')

  test.each([
    ["the launcher's record", 'GetLauncherMetadata'],
    ['the list of applications', 'IndexLauncherApps'],
  ])('for %s opens the kept library with the notice', async (_, failing) => {
    bridge.IndexLauncherApps.mockResolvedValue([app('x'), app('y')])
    bridge[failing].mockRejectedValue(err)
    bridge.GetCatalogueStatus.mockResolvedValue(down)
    bridge.GetCachedLibrary.mockResolvedValue(keptLibrary([app('a'), app('b')]))
    bridge.IsAppInstalledLocally.mockResolvedValue(true)
    const { wrapper, router } = await mountPage('/library')

    expect(router.currentRoute.value.path).toBe('/library')
    expect(titles(wrapper)).toEqual(['App a', 'App b'])
    expect(notice(wrapper).text()).toBe(`Offline · last connected ${shown(lastContact)}`)
    expect(wrapper.find('.library-problem').exists()).toBe(false)
    expect(buttonTexts(card(wrapper))).toEqual(['Launch'])
    // The cards ask the disk, not the catalogue.
    expect(bridge.IsAppInstalled).not.toHaveBeenCalled()
    expect(bridge.CheckForAppUpdates).not.toHaveBeenCalled()
  })

  test("for an application's pages shows the kept records", async () => {
    bridge.GetLauncherMetadata.mockRejectedValue(err)
    bridge.GetAppMetadata.mockRejectedValue(err)
    bridge.GetCatalogueStatus.mockResolvedValue(down)
    bridge.GetCachedLibrary.mockResolvedValue(keptLibrary([app('a'), app('b')]))
    bridge.GetCachedAppMetadata.mockResolvedValue({ app: app('a', { description: 'Kept.' }), savedAt, age: 1 })
    bridge.IsAppInstalledLocally.mockResolvedValue(true)
    const { wrapper } = await mountPage('/apps/a/overview')

    expect(wrapper.find('.app-name').text()).toBe('App a')
    expect(wrapper.find('.app-description').text()).toBe('Kept.')
    expect(wrapper.find('.app-nav a[href="/library"]').exists()).toBe(true)
    expect(notice(wrapper).exists()).toBe(true)
    expect(buttonTexts(wrapper.find('.app-actions'))).toEqual(['Launch'])
  })

  test.each([
    ['the catalogue answered, badly or not', { ...down, reachable: true, failure: null }],
    ['nothing was kept', { ...down, cached: false }],
  ])('stays live when %s', async (_, status) => {
    bridge.GetLauncherMetadata.mockRejectedValue(err)
    bridge.GetCatalogueStatus.mockResolvedValue(status)
    const { wrapper } = await mountPage('/library')
    expect(bridge.GetCachedLibrary).not.toHaveBeenCalled()
    expect(notice(wrapper).exists()).toBe(false)
    expect(wrapper.find('.library-problem').exists()).toBe(true)
  })
})

// A player on the live library; the catalogue starts failing. The installed application keeps
// Launch and starts, the notice appears, and the live library comes back with the catalogue.
describe('the catalogue failing in the middle of a session', () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
  })

  test('Launch still starts the installed application, then the live library returns', async () => {
    bridge.IndexLauncherApps.mockResolvedValue([app('a'), app('b')])
    bridge.IsAppInstalled.mockImplementation(async (id) => id === 'a')
    bridge.CheckForAppUpdates.mockResolvedValue(UpdateAvailability.UpToDate)
    const { wrapper } = await mountPage('/library')
    expect(buttonTexts(card(wrapper))).toEqual(['Launch'])
    expect(buttonTexts(card(wrapper, 1))).toEqual(['Install'])

    // The catalogue answers 503 from now on; the launcher answers the installed check from the
    // disk, and the update check fails.
    const down = new Error('failed to get app metadata: the server answered 503')
    bridge.CheckForAppUpdates.mockRejectedValue(down)
    bridge.GetCatalogueStatus.mockResolvedValue({
      reachable: false,
      lastContact,
      cached: true,
      failure: { kind: 'status', message: 'the server answered 503' },
    })
    bridge.IsAppInstalledLocally.mockImplementation(async (id) => id === 'a')
    await card(wrapper).find('.buttons .button').trigger('click')
    await settle()

    // Started, from the disk, without a second request to the catalogue.
    expect(bridge.LaunchApp.mock.calls.length + bridge.LaunchInstalledApp.mock.calls.length).toBe(1)
    expect(bridge.LaunchInstalledApp).toHaveBeenCalledWith('a')
    expect(buttonTexts(card(wrapper))).toEqual(['Launch'])
    expect(notice(wrapper).exists()).toBe(true)
    // The other card is refreshed offline: not installed, nothing to download.
    emit('app-update-failed', { id: 'b' }, 'failed')
    await settle()
    expect(buttonTexts(card(wrapper, 1))).toEqual([])
    expect(card(wrapper, 1).find('.offline-hint').text()).toBe('Not installed')

    // The catalogue answers again: the background check brings the live library back.
    bridge.ProbeCatalogue.mockResolvedValue(true)
    bridge.CheckForAppUpdates.mockResolvedValue(UpdateAvailability.UpToDate)
    bridge.IndexLauncherApps.mockResolvedValue([app('a'), app('b'), app('c')])
    await vi.advanceTimersByTimeAsync(30_000)
    await settle()
    expect(notice(wrapper).exists()).toBe(false)
    expect(titles(wrapper)).toEqual(['App a', 'App b', 'App c'])
    expect(buttonTexts(card(wrapper))).toEqual(['Launch'])
    expect(buttonTexts(card(wrapper, 1))).toEqual(['Install'])
  })
})

describe('offline buttons', () => {
  const { Available, Unknown } = UpdateAvailability

  test.each([
    ['installed', { installed: true }, ['Launch'], false],
    ['update reported', { installed: true, updateAvailable: Available }, ['Launch'], false],
    ['update unknown', { installed: true, updateAvailable: Unknown }, ['Launch'], false],
    ['not installed', { installed: false }, [], true],
    ['downloading', { installed: true, installing: true }, [], false],
  ])('%s shows %j', (_, status, expected, hint) => {
    const wrapper = mount(AppActions, { props: { ...status, offline: true } })
    expect(wrapper.findAll('button').map((b) => b.text())).toEqual(expected)
    expect(wrapper.find('.offline-hint').exists()).toBe(hint)
  })
})
