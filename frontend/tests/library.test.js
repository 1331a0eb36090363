import { beforeEach, describe, expect, test, vi } from 'vitest'
import * as bridge from '@/bridge'
import { emit, listenerCount, resetBridge } from './fake-bridge.js'
import { buttonTexts, mountPage, settle, spyConsole } from './helpers.js'

vi.mock('@/bridge', () => import('./fake-bridge.js'))

const app = (id, extra = {}) => ({ id, name: `App ${id}`, ...extra })

let consoleSpy

beforeEach(() => {
  resetBridge()
  consoleSpy = spyConsole()
})

describe('library', () => {
  test('fetches the launcher record and the first page of applications', async () => {
    bridge.IndexLauncherApps.mockResolvedValue([app('a'), app('b')])
    const { wrapper } = await mountPage('/library')
    expect(bridge.GetLauncherMetadata).toHaveBeenCalledOnce()
    expect(bridge.IndexLauncherApps).toHaveBeenCalledExactlyOnceWith(0, 100)
    expect(wrapper.find('.library-header h1').text()).toBe('Library')
    expect(wrapper.findAll('.library-card-title').map((t) => t.text())).toEqual(['App a', 'App b'])
  })

  test.each([
    ['an empty list', []],
    ['no list at all', null],
  ])('with %s it shows the heading and no cards', async (_, list) => {
    bridge.IndexLauncherApps.mockResolvedValue(list)
    const { wrapper, router } = await mountPage('/library')
    expect(router.currentRoute.value.path).toBe('/library')
    expect(wrapper.find('.library-header h1').text()).toBe('Library')
    expect(wrapper.findAll('.library-card')).toHaveLength(0)
  })

  test('a single application is opened at once, and the way back leads here', async () => {
    bridge.IndexLauncherApps.mockResolvedValue([app('only')])
    const { router } = await mountPage('/library')
    expect(consoleSpy.log).toHaveBeenCalledWith('Redirecting to app only...')
    expect(router.currentRoute.value.path).toBe('/apps/only/overview')

    router.back()
    await settle()
    // Back on the library, which redirects again.
    expect(bridge.IndexLauncherApps).toHaveBeenCalledTimes(2)
    expect(router.currentRoute.value.path).toBe('/apps/only/overview')
  })

  test('never shows more than the first 100 applications', async () => {
    const many = Array.from({ length: 120 }, (_, i) => app(`id-${i}`))
    bridge.IndexLauncherApps.mockResolvedValue(many)
    const { wrapper } = await mountPage('/library')
    const titles = wrapper.findAll('.library-card-title')
    expect(titles).toHaveLength(100)
    expect(titles[99].text()).toBe('App id-99')
  })

  test('waits in words while the catalogue is asked', async () => {
    let answer
    bridge.GetLauncherMetadata.mockReturnValue(new Promise((resolve) => (answer = resolve)))
    bridge.IndexLauncherApps.mockResolvedValue([app('a'), app('b')])
    const { wrapper } = await mountPage('/library')
    expect(wrapper.find('.library-waiting').text()).toBe('Connecting to the catalogue...')

    answer({})
    await settle()
    expect(wrapper.find('.library-waiting').exists()).toBe(false)
    expect(wrapper.findAll('.library-card')).toHaveLength(2)
  })

  // Nothing kept and no catalogue: the screen says why in words, and Retry asks again.
  test.each([
    [
      'a failure status',
      { reachable: false, lastContact: null, cached: false, failure: { kind: 'status', message: 'the server answered 503' } },
      'Cannot reach the catalogue: the server answered 503.',
    ],
    [
      'no answer in time',
      { reachable: false, lastContact: null, cached: false, failure: { kind: 'timeout', message: 'the server did not answer in time' } },
      'Cannot reach the catalogue: the server did not answer in time.',
    ],
    [
      'a failure that is not the catalogue\'s',
      { reachable: null, lastContact: null, cached: false, failure: null },
      'Cannot load the library: launcher id is not set.',
    ],
  ])('a failed launcher record skips the list and says why (%s), with a Retry', async (_, status, message) => {
    const err = new Error(status.failure ? 'failed to get launcher metadata: down' : 'launcher id is not set')
    bridge.GetLauncherMetadata.mockRejectedValue(err)
    bridge.GetCatalogueStatus.mockResolvedValue(status)
    const { wrapper } = await mountPage('/library')
    expect(bridge.IndexLauncherApps).not.toHaveBeenCalled()
    expect(consoleSpy.error).toHaveBeenCalled()
    expect(wrapper.find('.library-header h1').text()).toBe('Library')
    expect(wrapper.findAll('.library-card')).toHaveLength(0)
    expect(wrapper.find('.library-waiting').exists()).toBe(false)
    expect(wrapper.find('.library-problem-text').text()).toBe(message)
    // Nothing was kept, so nothing kept is shown.
    expect(bridge.GetCachedLibrary).not.toHaveBeenCalled()

    // The catalogue answers again.
    bridge.GetLauncherMetadata.mockResolvedValue({})
    bridge.IndexLauncherApps.mockResolvedValue([app('a'), app('b')])
    await wrapper.find('.library-retry').trigger('click')
    await settle()
    expect(bridge.GetLauncherMetadata).toHaveBeenCalledTimes(2)
    expect(bridge.IndexLauncherApps).toHaveBeenCalledExactlyOnceWith(0, 100)
    expect(wrapper.find('.library-problem').exists()).toBe(false)
    expect(wrapper.findAll('.library-card-title').map((t) => t.text())).toEqual(['App a', 'App b'])
  })

  test('a Retry that fails again says so again', async () => {
    bridge.GetLauncherMetadata.mockRejectedValue(new Error('down'))
    bridge.GetCatalogueStatus.mockResolvedValue({
      reachable: false, lastContact: null, cached: false, failure: { kind: 'unreachable', message: 'the server could not be reached' },
    })
    const { wrapper } = await mountPage('/library')
    bridge.GetCatalogueStatus.mockResolvedValue({
      reachable: false, lastContact: null, cached: false, failure: { kind: 'status', message: 'the server answered 502' },
    })
    await wrapper.find('.library-retry').trigger('click')
    await settle()
    expect(bridge.GetLauncherMetadata).toHaveBeenCalledTimes(2)
    expect(wrapper.find('.library-problem-text').text()).toBe('Cannot reach the catalogue: the server answered 502.')
  })
})

describe('library card', () => {
  // Mounts the library with the given cards and lets their first refresh finish.
  async function library(apps = [app('a'), app('b')]) {
    bridge.IndexLauncherApps.mockResolvedValue(apps)
    return mountPage('/library')
  }
  const card = (wrapper, index = 0) => wrapper.findAll('.library-card')[index]

  test.each([
    [
      'the first card image',
      [
        { type: 'other', url: 'o.png' },
        { type: 'launcher-app-card-image', url: 'c.png' },
        { type: 'launcher-app-card-image', url: 'd.png' },
      ],
      'c.png',
    ],
    ['nothing without a card image', [{ type: 'launcher-app-background-image', url: 'b.png' }], ''],
    ['nothing without files', undefined, ''],
  ])('takes as its picture %s', async (_, entities, url) => {
    const files = entities ? { entities } : undefined
    // A second application keeps the library from redirecting.
    const { wrapper } = await library([app('a', { files }), app('b')])
    const img = card(wrapper).find('img.library-card-image')
    if (url) {
      expect(img.attributes('src')).toBe(url)
      expect(card(wrapper).element.style.backgroundImage).toContain(url)
    } else {
      expect(img.exists()).toBe(false)
    }
    expect(card(wrapper).find('.library-card-title').text()).toBe('App a')
  })

  // A picture that fails to load leaves the card exactly as a card without a picture: no
  // broken-image sign, no background, the same buttons.
  test('a picture that does not load looks like no picture', async () => {
    const files = { entities: [{ type: 'launcher-app-card-image', url: 'https://x.invalid/c.png' }] }
    const { wrapper } = await library([
      { id: 'a', name: 'Same', files },
      { id: 'b', name: 'Same' },
    ])
    const img = card(wrapper, 0).find('img.library-card-image')
    expect(img.exists()).toBe(true)
    expect(card(wrapper, 0).html()).not.toBe(card(wrapper, 1).html())

    await img.trigger('error')
    expect(card(wrapper, 0).find('img').exists()).toBe(false)
    expect(card(wrapper, 0).element.style.backgroundImage).toBe('none')
    expect(card(wrapper, 0).html()).toBe(card(wrapper, 1).html())
    expect(buttonTexts(card(wrapper, 0))).toEqual(['Install'])
  })

  test('a record without a name gives an empty title', async () => {
    const { wrapper } = await library([{ id: 'x' }, app('y')])
    expect(card(wrapper).find('.library-card-title').text()).toBe('')
  })

  test('shows Install before its first refresh ends', async () => {
    bridge.IsAppInstalled.mockReturnValue(new Promise(() => {}))
    const { wrapper } = await library()
    expect(buttonTexts(card(wrapper))).toEqual(['Install'])
  })

  test.each([
    ['not installed', false, 0, ['Install']],
    ['installed and current', true, 0, ['Launch']],
    ['installed with an update', true, 1, ['Update', 'Launch']],
    ['installed, update unknown', true, -1, ['Launch']],
  ])('shows the buttons for an application %s', async (_, installed, update, expected) => {
    bridge.IsAppInstalled.mockResolvedValue(installed)
    bridge.CheckForAppUpdates.mockResolvedValue(update)
    const { wrapper } = await library()
    expect(buttonTexts(card(wrapper))).toEqual(expected)
    expect(card(wrapper).findAll('.buttons .button.effect-default')).toHaveLength(expected.length)
    expect(bridge.IsAppInstalled).toHaveBeenCalledWith('a')
    expect(bridge.CheckForAppUpdates).toHaveBeenCalledWith('a')
    expect(consoleSpy.log).toHaveBeenCalledWith('card updateAppInstalledStatus update available:', update)
  })

  // Installed is a fact of the disk: a failed check never turns Launch into Install; the
  // update state becomes unknown.
  test.each([
    ['the update check fails', { installed: true, checkFails: true }, ['Launch']],
    ['the installed check fails and the disk has it', { installed: 'fails', onDisk: true }, ['Update', 'Launch']],
    ['the installed check fails and the disk has nothing', { installed: 'fails', onDisk: false }, ['Install']],
  ])('when %s, the card shows %j', async (_, { installed, onDisk = false, checkFails = false }, expected) => {
    const err = new Error('failed to get app metadata: the server answered 503')
    if (installed === 'fails') bridge.IsAppInstalled.mockRejectedValue(err)
    else bridge.IsAppInstalled.mockResolvedValue(installed)
    bridge.IsAppInstalledLocally.mockResolvedValue(onDisk)
    if (checkFails) bridge.CheckForAppUpdates.mockRejectedValue(err)
    else bridge.CheckForAppUpdates.mockResolvedValue(1)
    const { wrapper } = await library()
    expect(buttonTexts(card(wrapper))).toEqual(expected)
    expect(consoleSpy.error).toHaveBeenCalledWith('updateAppInstalledStatus:', err)
  })

  test('when every check fails, the card keeps what it knew and the update is unknown', async () => {
    bridge.IsAppInstalled.mockResolvedValue(true)
    bridge.CheckForAppUpdates.mockResolvedValue(1)
    const { wrapper } = await library()
    expect(buttonTexts(card(wrapper))).toEqual(['Update', 'Launch'])

    bridge.IsAppInstalled.mockRejectedValue(new Error('down'))
    bridge.IsAppInstalledLocally.mockRejectedValue(new Error('permission denied'))
    bridge.CheckForAppUpdates.mockRejectedValue(new Error('down'))
    emit('app-update-failed', { id: 'a' }, 'failed')
    await settle()
    expect(buttonTexts(card(wrapper))).toEqual(['Launch'])
  })

  test('hides its buttons during its own download, not during another one', async () => {
    bridge.IsAppInstalled.mockResolvedValue(true)
    const { wrapper } = await library()
    emit('app-update-progress', app('a'), 10, 100)
    await settle()
    expect(buttonTexts(card(wrapper, 0))).toEqual([])
    expect(buttonTexts(card(wrapper, 1))).toEqual(['Launch'])
  })

  test('a progress event that completes the download does not hide the buttons', async () => {
    const { wrapper } = await library()
    emit('app-update-progress', app('a'), 100, 100)
    await settle()
    expect(buttonTexts(card(wrapper))).toEqual(['Install'])
  })

  test.each([
    ['completed', ['app-update-completed', app('a')]],
    ['failed', ['app-update-failed', app('a'), 'failed to extract']],
  ])('refreshes when its download has %s', async (_, [name, ...values]) => {
    const { wrapper } = await library()
    emit('app-update-progress', app('a'), 10, 100)
    await settle()
    bridge.IsAppInstalled.mockResolvedValue(true)
    bridge.IsAppInstalled.mockClear()

    emit(name, ...values)
    await settle()
    expect(bridge.IsAppInstalled).toHaveBeenCalledExactlyOnceWith('a')
    expect(buttonTexts(card(wrapper))).toEqual(['Launch'])
  })

  test('another application\'s failure is logged but does not refresh this card', async () => {
    const { wrapper } = await library()
    bridge.IsAppInstalled.mockClear()
    emit('app-update-failed', app('zzz'), 'failed to download')
    await settle()
    expect(bridge.IsAppInstalled).not.toHaveBeenCalled()
    expect(consoleSpy.warn).toHaveBeenCalledWith('AppUpdateFailed:', 'failed to download')
    expect(buttonTexts(card(wrapper))).toEqual(['Install'])
  })

  test('a click on the card opens the application\'s overview', async () => {
    const { wrapper, router } = await library()
    await card(wrapper, 1).trigger('click')
    await settle()
    expect(router.currentRoute.value.path).toBe('/apps/b/overview')
  })

  describe('buttons', () => {
    const click = async (wrapper, text) => {
      const button = card(wrapper).findAll('.buttons .button').find((b) => b.text() === text)
      await button.trigger('click')
      await settle()
    }

    test('Install installs and does not open the overview', async () => {
      const { wrapper, router } = await library()
      await click(wrapper, 'Install')
      expect(bridge.InstallApp).toHaveBeenCalledExactlyOnceWith('a')
      expect(router.currentRoute.value.path).toBe('/library')
    })

    test('Install checks again and stops when the application turned out installed', async () => {
      const { wrapper } = await library()
      bridge.IsAppInstalled.mockResolvedValue(true)
      await click(wrapper, 'Install')
      expect(bridge.InstallApp).not.toHaveBeenCalled()
      expect(consoleSpy.warn).toHaveBeenCalledWith('App is already installed.')
    })

    test('Update stops when the application turned out up to date', async () => {
      bridge.IsAppInstalled.mockResolvedValue(true)
      bridge.CheckForAppUpdates.mockResolvedValue(1)
      const { wrapper } = await library()
      bridge.CheckForAppUpdates.mockResolvedValue(0)
      await click(wrapper, 'Update')
      expect(bridge.UpdateApp).not.toHaveBeenCalled()
      expect(consoleSpy.warn).toHaveBeenCalledWith('App is up to date.')
    })

    test('Update updates when an update is still available', async () => {
      bridge.IsAppInstalled.mockResolvedValue(true)
      bridge.CheckForAppUpdates.mockResolvedValue(1)
      const { wrapper, router } = await library()
      await click(wrapper, 'Update')
      expect(bridge.UpdateApp).toHaveBeenCalledExactlyOnceWith('a')
      expect(router.currentRoute.value.path).toBe('/library')
    })

    test('Launch starts the application', async () => {
      bridge.IsAppInstalled.mockResolvedValue(true)
      const { wrapper } = await library()
      await click(wrapper, 'Launch')
      expect(consoleSpy.log).toHaveBeenCalledWith('Launch app:', 'a')
      expect(bridge.LaunchApp).toHaveBeenCalledExactlyOnceWith('a')
    })

    test('Launch stops when the application turned out not installed', async () => {
      bridge.IsAppInstalled.mockResolvedValue(true)
      const { wrapper } = await library()
      bridge.IsAppInstalled.mockResolvedValue(false)
      await click(wrapper, 'Launch')
      expect(bridge.LaunchApp).not.toHaveBeenCalled()
      expect(consoleSpy.warn).toHaveBeenCalledWith('App is not installed.')
    })

    test.each([
      ['Install', 'InstallApp', false],
      ['Launch', 'LaunchApp', true],
    ])('a failed %s is logged and leaves the card as it was', async (text, call, installed) => {
      const err = new Error('app is updating')
      bridge.IsAppInstalled.mockResolvedValue(installed)
      bridge[call].mockRejectedValue(err)
      const { wrapper } = await library()
      await click(wrapper, text)
      expect(consoleSpy.error).toHaveBeenCalledWith(`${call}:`, err)
      expect(buttonTexts(card(wrapper))).toContain(text)
    })
  })

  test('a card that is gone no longer reacts to events', async () => {
    const { router } = await library()
    await router.push('/nowhere')
    await settle()
    bridge.IsAppInstalled.mockClear()
    emit('app-update-completed', app('a'))
    await settle()
    expect(bridge.IsAppInstalled).not.toHaveBeenCalled()
    expect(listenerCount('app-update-completed')).toBeGreaterThan(0)
  })
})
