import { beforeEach, describe, expect, test, vi } from 'vitest'
import * as bridge from '@/bridge'
import { MakerUrl } from '@/constants'
import { emit, resetBridge } from './fake-bridge.js'
import { mountPage, settle, spyConsole } from './helpers.js'

vi.mock('@/bridge', () => import('./fake-bridge.js'))

beforeEach(() => {
  resetBridge()
  spyConsole()
})

describe('routes', () => {
  test.each([
    ['/', '/self-update', 'SelfUpdate', 'main.update'],
    ['/library', '/library', 'Library', '.library'],
    ['/apps/a1', '/apps/a1/overview', 'AppOverview', '.app .app-overview'],
    ['/apps/a1/', '/apps/a1/overview', 'AppOverview', '.app .app-overview'],
    ['/apps/a1/sdk', '/apps/a1/sdk', 'AppSDK', '.app .app-sdk'],
    ['/nowhere', '/nowhere', 'NotFound', '.not-found'],
    ['/apps/a1/overview/more', '/apps/a1/overview/more', 'NotFound', '.not-found'],
  ])('%s shows %s (%s)', async (start, path, name, selector) => {
    const { wrapper, router } = await mountPage(start)
    expect(router.currentRoute.value.path).toBe(path)
    expect(router.currentRoute.value.name).toBe(name)
    expect(wrapper.find(`.view ${selector}`).exists()).toBe(true)
  })

  test('the not-found screen says that something went wrong', async () => {
    const { wrapper } = await mountPage('/does/not/exist')
    expect(wrapper.find('.not-found p').text()).toBe('Oops... something went wrong.')
  })

  test('the root view holds the screen, then the status bar, then the "Powered by" line', async () => {
    const { wrapper } = await mountPage('/nowhere')
    const children = wrapper.find('.root').element.children
    expect([...children].map((el) => el.className || el.id)).toEqual([
      'view',
      'status-bar',
      'powered-by',
    ])
  })

  test('the "Powered by" link opens the maker\'s address through the launcher', async () => {
    const { wrapper, router } = await mountPage('/nowhere')
    expect(wrapper.find('#powered-by').text()).toBe('Powered by ZOKAR')
    await wrapper.find('#powered-by a').trigger('click')
    expect(bridge.OpenUrl).toHaveBeenCalledExactlyOnceWith(MakerUrl)
    expect(router.currentRoute.value.path).toBe('/nowhere')
  })
})

describe('status bar', () => {
  const bar = (wrapper) => ({
    message: wrapper.find('.status-message').text(),
    width: wrapper.find('.status-progress-fill').element.style.width,
    dot: wrapper.find('.status-dot').exists(),
  })

  test('starts empty', async () => {
    const { wrapper } = await mountPage('/nowhere')
    expect(bar(wrapper)).toEqual({ message: '', width: '0%', dot: false })
  })

  test.each([
    [
      'the launcher download under way',
      [['launcher-update-progress', 250, 1000]],
      { message: 'Downloading update...', width: '25%', dot: true },
    ],
    [
      'an application download under way',
      [['app-update-progress', { id: 'a', name: 'Alpha' }, 1, 3]],
      { message: 'Downloading Alpha...', width: '33%', dot: true },
    ],
    [
      'the last of two applications',
      [
        ['app-update-progress', { id: 'a', name: 'Alpha' }, 1, 4],
        ['app-update-progress', { id: 'b', name: 'Beta' }, 3, 4],
      ],
      { message: 'Downloading Beta...', width: '75%', dot: true },
    ],
    [
      'the last chunk',
      [['app-update-progress', { id: 'a', name: 'Alpha' }, 10, 10]],
      { message: 'Downloading Alpha...', width: '100%', dot: false },
    ],
    [
      'an undeclared length',
      [['app-update-progress', { id: 'a', name: 'Alpha' }, 10, 18446744073709551615]],
      { message: 'Downloading Alpha...', width: '0%', dot: false },
    ],
    [
      'the extraction',
      [
        ['app-update-progress', { id: 'a', name: 'Alpha' }, 1, 2],
        ['app-update-extracting', { id: 'a', name: 'Alpha' }],
      ],
      { message: 'Extracting Alpha...', width: '100%', dot: false },
    ],
    [
      'the end of an installation',
      [
        ['app-update-extracting', { id: 'a', name: 'Alpha' }],
        ['app-update-completed', { id: 'a', name: 'Alpha' }],
      ],
      { message: '', width: '0%', dot: false },
    ],
    [
      'a failed installation, which changes nothing',
      [
        ['app-update-progress', { id: 'a', name: 'Alpha' }, 1, 2],
        ['app-update-failed', { id: 'a', name: 'Alpha' }, 'failed to download'],
      ],
      { message: 'Downloading Alpha...', width: '50%', dot: true },
    ],
    [
      'the start of the launcher download, which keeps the width',
      [
        ['app-update-progress', { id: 'a', name: 'Alpha' }, 1, 2],
        ['launcher-update-progress'],
      ],
      { message: 'Downloading update...', width: '50%', dot: false },
    ],
  ])('shows %s', async (_, events, expected) => {
    const { wrapper } = await mountPage('/nowhere')
    for (const [name, ...values] of events) emit(name, ...values)
    await settle()
    expect(bar(wrapper)).toEqual(expected)
  })

})
