import { beforeEach, describe, expect, test, vi } from 'vitest'
import * as bridge from '@/bridge'
import { emit, resetBridge } from './fake-bridge.js'
import { buttonTexts, mountPage, settle, spyConsole } from './helpers.js'

vi.mock('@/bridge', () => import('./fake-bridge.js'))

const created = '2024-03-05T14:07:09.123456789+01:00'
const launcherWithApps = { id: 'l1', apps: { entities: [{ id: 'a1' }, { id: 'a2' }] } }

function appRecord(extra = {}) {
  return {
    id: 'a1',
    name: 'Alpha',
    description: 'A fine game.',
    createdAt: created,
    files: {
      entities: [
        { type: 'launcher-app-card-image', url: 'https://cdn.test/card.png' },
        { type: 'launcher-app-background-image', url: 'https://cdn.test/bg.png' },
      ],
    },
    releases: {
      entities: [
        { id: 'r2', version: '1.2.0', name: 'Spring', description: 'Bug fixes', createdAt: created },
        { id: 'r1', version: '1.1.0', name: 'Winter', createdAt: created },
      ],
    },
    links: {
      entities: [
        { id: 'k1', name: 'Website', url: 'https://alpha.test' },
        { id: 'k2', name: 'Trap', url: 'javascript:alert(1)' },
      ],
    },
    ...extra,
  }
}

let consoleSpy

beforeEach(() => {
  resetBridge()
  consoleSpy = spyConsole()
  bridge.GetLauncherMetadata.mockResolvedValue(launcherWithApps)
  bridge.GetAppMetadata.mockResolvedValue(appRecord())
})

describe('application frame', () => {
  test('asks for the launcher and the application of the route', async () => {
    const { wrapper } = await mountPage('/apps/a1')
    expect(bridge.GetLauncherMetadata).toHaveBeenCalled()
    expect(bridge.GetAppMetadata).toHaveBeenCalledWith('a1')
    expect(wrapper.find('.app').element.style.backgroundImage).toContain('https://cdn.test/bg.png')
  })

  test('without a background image the frame has no picture', async () => {
    bridge.GetAppMetadata.mockResolvedValue(appRecord({ files: undefined }))
    const { wrapper } = await mountPage('/apps/a1')
    expect(wrapper.find('.app').element.style.backgroundImage).toBe('none')
  })

  test.each([
    ['with applications', launcherWithApps, true],
    ['without applications', { id: 'l1', apps: { entities: [] } }, false],
    ['that failed to arrive', null, false],
  ])('a launcher record %s decides the way back to the library', async (_, record, shown) => {
    if (record) bridge.GetLauncherMetadata.mockResolvedValue(record)
    else bridge.GetLauncherMetadata.mockRejectedValue(new Error('failed to get launcher'))
    const { wrapper } = await mountPage('/apps/a1')
    expect(wrapper.find('.app-nav').exists()).toBe(shown)
    if (shown) {
      expect(wrapper.find('.app-nav a[href="/library"]').text()).toBe('Library')
      expect(wrapper.find('.app-nav .app-back svg').exists()).toBe(true)
    }
  })

  test('the back arrow goes one step back in the history', async () => {
    const { wrapper, router } = await mountPage('/nowhere')
    await router.push('/apps/a1')
    await settle()
    await wrapper.find('.app-nav .app-back').trigger('click')
    await settle()
    expect(router.currentRoute.value.path).toBe('/nowhere')
  })

  test('tabs appear only for an application with an SDK', async () => {
    const { wrapper } = await mountPage('/apps/a1')
    expect(wrapper.find('.app-tabs').exists()).toBe(false)

    bridge.GetAppMetadata.mockResolvedValue(appRecord({ sdk: { id: 's1' } }))
    const other = await mountPage('/apps/a1')
    const tabs = other.wrapper.findAll('.app-tabs a')
    expect(tabs.map((t) => [t.text(), t.attributes('href')])).toEqual([
      ['Overview', '/apps/a1/overview'],
      ['SDK', '/apps/a1/sdk'],
    ])
  })

  test('switching tabs keeps the frame and replaces the child page', async () => {
    bridge.GetAppMetadata.mockResolvedValue(appRecord({ sdk: { id: 's1' } }))
    const { wrapper } = await mountPage('/apps/a1/overview')
    const frame = wrapper.find('.app').element
    await wrapper.findAll('.app-tabs a')[1].trigger('click')
    await settle()
    expect(wrapper.find('.app').element).toBe(frame)
    expect(wrapper.find('.app-body .app-sdk').exists()).toBe(true)
    expect(wrapper.find('.app-body .app-overview').exists()).toBe(false)
  })

  test('another application builds a new page', async () => {
    const { wrapper, router } = await mountPage('/apps/a1')
    bridge.GetAppMetadata.mockResolvedValue(appRecord({ id: 'a2', name: 'Beta' }))
    await router.push('/apps/a2')
    await settle()
    expect(bridge.GetAppMetadata).toHaveBeenLastCalledWith('a2')
    expect(wrapper.find('.app-name').text()).toBe('Beta')
  })
})

describe('overview', () => {
  test('shows the name, the newest release, the description and the links', async () => {
    const { wrapper } = await mountPage('/apps/a1/overview')
    expect(wrapper.find('.app-name').text()).toBe('Alpha')
    expect(wrapper.find('.app-release-heading').text()).toBe('1.2.0 - Spring')
    const local = new Date('2024-03-05T14:07:09.123+01:00').toLocaleString()
    expect(wrapper.find('.app-release-details').text()).toBe(`(Bug fixes, ${local})`)
    expect(wrapper.find('.app-description').text()).toBe('A fine game.')
    const items = wrapper.findAll('.app-links li')
    expect(items.map((li) => li.text())).toEqual([
      'Website: https://alpha.test',
      'Trap: javascript:alert(1)',
    ])
    expect(items[0].find('a').attributes('href')).toBe('https://alpha.test')
    // An address that is not a web address is never made clickable.
    expect(items[1].find('a').exists()).toBe(false)
  })

  test.each([
    ['no releases', undefined, '', false],
    ['an empty release list', { entities: [] }, '', false],
    ['an empty version, even with a name', { entities: [{ version: '', name: 'Spring' }] }, '', false],
    ['a version without a name', { entities: [{ version: '2.0.0' }] }, '2.0.0', false],
    ['a version and a name', { entities: [{ version: '2.0.0', name: 'Big' }] }, '2.0.0 - Big', false],
    ['a description', { entities: [{ version: '2.0.0', description: 'New', createdAt: created }] }, '2.0.0', true],
  ])('with %s the release heading is "%s"', async (_, releases, heading, details) => {
    bridge.GetAppMetadata.mockResolvedValue(appRecord({ releases }))
    const { wrapper } = await mountPage('/apps/a1/overview')
    expect(wrapper.find('.app-release-heading').text()).toBe(heading)
    expect(wrapper.find('.app-release-details').exists()).toBe(details)
  })

  test('a failed record fetch leaves empty texts and the Install button', async () => {
    const err = new Error('failed to get app')
    bridge.GetAppMetadata.mockRejectedValue(err)
    bridge.IsAppInstalled.mockRejectedValue(new Error('failed to get app'))
    const { wrapper } = await mountPage('/apps/a1/overview')
    expect(consoleSpy.error).toHaveBeenCalledWith(err)
    expect(wrapper.find('.app-name').text()).toBe('')
    expect(wrapper.find('.app-release-heading').text()).toBe('')
    expect(wrapper.find('.app').element.style.backgroundImage).toBe('none')
    expect(buttonTexts(wrapper.find('.app-actions'))).toEqual(['Install'])
  })

  test.each([
    [false, 0, ['Install']],
    [true, 0, ['Launch']],
    [true, 1, ['Update', 'Launch']],
  ])('installed %s with update state %d shows %j', async (installed, update, expected) => {
    bridge.IsAppInstalled.mockResolvedValue(installed)
    bridge.CheckForAppUpdates.mockResolvedValue(update)
    const { wrapper } = await mountPage('/apps/a1/overview')
    expect(buttonTexts(wrapper.find('.app-actions'))).toEqual(expected)
    expect(consoleSpy.log).toHaveBeenCalledWith('updateAppInstalledStatus update available:', update)
  })

  test('follows its own download and refreshes when it ends', async () => {
    const { wrapper } = await mountPage('/apps/a1/overview')
    emit('app-update-progress', { id: 'other' }, 1, 10)
    await settle()
    expect(buttonTexts(wrapper.find('.app-actions'))).toEqual(['Install'])

    emit('app-update-progress', { id: 'a1' }, 1, 10)
    await settle()
    expect(buttonTexts(wrapper.find('.app-actions'))).toEqual([])

    bridge.IsAppInstalled.mockResolvedValue(true)
    emit('app-update-completed', { id: 'a1' })
    await settle()
    expect(buttonTexts(wrapper.find('.app-actions'))).toEqual(['Launch'])
  })

  describe('buttons', () => {
    const click = async (wrapper, text) => {
      const buttons = wrapper.findAll('.app-actions .buttons .button')
      await buttons.find((b) => b.text() === text).trigger('click')
      await settle()
    }

    test('Install installs the application of the route', async () => {
      const { wrapper } = await mountPage('/apps/a1/overview')
      await click(wrapper, 'Install')
      expect(bridge.InstallApp).toHaveBeenCalledExactlyOnceWith('a1')
    })

    test('Install stops when the application turned out installed', async () => {
      const { wrapper } = await mountPage('/apps/a1/overview')
      bridge.IsAppInstalled.mockResolvedValue(true)
      await click(wrapper, 'Install')
      expect(bridge.InstallApp).not.toHaveBeenCalled()
      expect(consoleSpy.warn).toHaveBeenCalledWith('App is already installed.')
    })

    test('Update stops when the application turned out not installed', async () => {
      bridge.IsAppInstalled.mockResolvedValue(true)
      bridge.CheckForAppUpdates.mockResolvedValue(1)
      const { wrapper } = await mountPage('/apps/a1/overview')
      bridge.IsAppInstalled.mockResolvedValue(false)
      await click(wrapper, 'Update')
      expect(bridge.UpdateApp).not.toHaveBeenCalled()
      expect(consoleSpy.warn).toHaveBeenCalledWith('App is not installed.')
    })

    test('Update updates an installed application', async () => {
      bridge.IsAppInstalled.mockResolvedValue(true)
      bridge.CheckForAppUpdates.mockResolvedValue(1)
      const { wrapper } = await mountPage('/apps/a1/overview')
      await click(wrapper, 'Update')
      expect(bridge.UpdateApp).toHaveBeenCalledExactlyOnceWith('a1')
    })

    test('Launch stops when the application turned out not installed', async () => {
      bridge.IsAppInstalled.mockResolvedValue(true)
      const { wrapper } = await mountPage('/apps/a1/overview')
      bridge.IsAppInstalled.mockResolvedValue(false)
      await click(wrapper, 'Launch')
      expect(bridge.LaunchApp).not.toHaveBeenCalled()
      expect(consoleSpy.warn).toHaveBeenCalledWith('App is not installed.')
    })

    test('a failed launch is logged as an error', async () => {
      const err = new Error('failed to find executable')
      bridge.IsAppInstalled.mockResolvedValue(true)
      bridge.LaunchApp.mockRejectedValue(err)
      const { wrapper } = await mountPage('/apps/a1/overview')
      await click(wrapper, 'Launch')
      expect(bridge.LaunchApp).toHaveBeenCalledExactlyOnceWith('a1')
      expect(consoleSpy.error).toHaveBeenCalledWith('LaunchApp:', err)
      expect(buttonTexts(wrapper.find('.app-actions'))).toEqual(['Launch'])
    })
  })
})
