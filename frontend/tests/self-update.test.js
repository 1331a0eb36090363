import { beforeEach, describe, expect, test, vi } from 'vitest'
import * as bridge from '@/bridge'
import { emit, endableSubscriptions, listenerCount, resetBridge } from './fake-bridge.js'
import { mountPage, settle, spyConsole } from './helpers.js'

vi.mock('@/bridge', () => import('./fake-bridge.js'))

const message = (wrapper) => wrapper.find('.update .message').text()
const percent = (wrapper) => wrapper.find('.update .progress')

describe('self-update screen', () => {
  let consoleSpy

  beforeEach(() => {
    resetBridge()
    consoleSpy = spyConsole()
  })

  test('the start path opens the self-update screen, which checks for an update', async () => {
    const { wrapper, router } = await mountPage('/')
    expect(router.currentRoute.value.path).toBe('/self-update')
    expect(wrapper.find('main.update').exists()).toBe(true)
    expect(message(wrapper)).toBe('Checking for updates...')
    expect(wrapper.find('.update .icon-download').exists()).toBe(true)
    expect(wrapper.find('.update .icon svg polyline').attributes('points')).toBe('12 6 12 12 16 14')
    expect(bridge.UpdateLauncher).toHaveBeenCalledOnce()
  })

  test('a launcher that says it is current leads on to the library without any click', async () => {
    let answer
    bridge.UpdateLauncher.mockReturnValue(new Promise((resolve) => (answer = resolve)))
    const { wrapper, router } = await mountPage('/')
    // The screen shows the check's event while the answer is pending.
    emit('launcher-update-available', 0)
    await settle()
    expect(message(wrapper)).toBe('Update available')

    answer({ upToDate: true })
    await settle()
    expect(router.currentRoute.value.path).toBe('/library')
    expect(wrapper.find('.library h1').text()).toBe('Library')
    expect(consoleSpy.error).not.toHaveBeenCalled()
  })

  // The words of a rejection are only logged: even the text of the launcher's "no update"
  // outcome is a failure when it comes as a rejection.
  test.each(['launcher is updating', 'failed to get launcher: timeout', 'No update available', 'no update available'])(
    'a rejection (%s) shows the failed look and logs the text',
    async (text) => {
      bridge.UpdateLauncher.mockRejectedValue(new Error(text))
      const { wrapper, router } = await mountPage('/self-update')
      expect(router.currentRoute.value.path).toBe('/self-update')
      expect(message(wrapper)).toBe('Failed to check for updates')
      expect(wrapper.find('.update .icon-download').exists()).toBe(false)
      expect(wrapper.findAll('.update .icon svg line')).toHaveLength(2)
      const buttons = wrapper.findAll('.update .buttons button.button.effect-default')
      expect(buttons.map((b) => b.find('span').text())).toEqual(['Retry', 'Continue'])
      expect(consoleSpy.error).toHaveBeenCalledWith(text)
    },
  )

  test('Continue opens the library at once', async () => {
    bridge.UpdateLauncher.mockRejectedValue(new Error('launcher is updating'))
    const { wrapper, router } = await mountPage('/self-update')
    await wrapper.findAll('.update .buttons button')[1].trigger('click')
    await settle()
    expect(router.currentRoute.value.path).toBe('/library')
    expect(bridge.UpdateLauncher).toHaveBeenCalledOnce()
  })

  test('Retry checks again and opens the library when there is no update', async () => {
    bridge.UpdateLauncher.mockRejectedValueOnce(new Error('failed to get launcher'))
    const { wrapper, router } = await mountPage('/self-update')

    let answer
    bridge.UpdateLauncher.mockReturnValueOnce(new Promise((resolve) => (answer = resolve)))
    await wrapper.find('.update .buttons button').trigger('click')
    await settle()
    expect(message(wrapper)).toBe('Retrying...')
    expect(wrapper.find('.update .buttons').exists()).toBe(false)

    answer({ upToDate: true })
    await settle()
    expect(bridge.UpdateLauncher).toHaveBeenCalledTimes(2)
    expect(router.currentRoute.value.path).toBe('/library')
  })

  // An answer that does not say the launcher is current is the hand-over's: the launcher is
  // about to end, and the screen waits for it without a failure.
  test.each([
    ['an update handed over', { upToDate: false }],
    ['no outcome', null],
  ])('an answer with %s keeps the screen waiting', async (_, outcome) => {
    bridge.UpdateLauncher.mockResolvedValue(outcome)
    const { wrapper, router } = await mountPage('/self-update')
    expect(router.currentRoute.value.path).toBe('/self-update')
    expect(message(wrapper)).toBe('Checking for updates...')
    expect(wrapper.find('.update .buttons').exists()).toBe(false)
    expect(consoleSpy.error).not.toHaveBeenCalled()
  })

  test('Retry that fails again goes back to the failed look', async () => {
    bridge.UpdateLauncher.mockRejectedValue(new Error('launcher is updating'))
    const { wrapper, router } = await mountPage('/self-update')
    await wrapper.find('.update .buttons button').trigger('click')
    await settle()
    expect(bridge.UpdateLauncher).toHaveBeenCalledTimes(2)
    expect(message(wrapper)).toBe('Failed to check for updates')
    expect(wrapper.find('.update .buttons').exists()).toBe(true)
    expect(consoleSpy.error).toHaveBeenCalledTimes(2)
    expect(router.currentRoute.value.path).toBe('/self-update')
  })

  // The fraction is rounded to two decimals first, so 999 of 1000 already counts as done;
  // an undeclared length arrives as the largest unsigned 64-bit number.
  test.each([
    ['37%', 370_000, 1_000_000],
    ['29%', 290, 1_000],
    ['1%', 5_000, 1_000_000],
    ['nothing', 0, 1_000_000],
    ['nothing', 999, 1_000],
    ['nothing', 1_000_000, 1_000_000],
    ['nothing', 1_000, 18446744073709551615],
  ])('the percentage reads %s for %d of %d bytes', async (expected, current, total) => {
    const { wrapper } = await mountPage('/self-update')
    emit('launcher-update-progress', current, total)
    await settle()
    expect(message(wrapper)).toBe('Downloading update...')
    if (expected === 'nothing') expect(percent(wrapper).exists()).toBe(false)
    else expect(percent(wrapper).text()).toBe(expected)
  })

  test('the start of a download (no values) shows no percentage', async () => {
    const { wrapper } = await mountPage('/self-update')
    emit('launcher-update-progress', 500, 1_000)
    emit('launcher-update-progress')
    await settle()
    expect(message(wrapper)).toBe('Downloading update...')
    expect(percent(wrapper).exists()).toBe(false)
  })

  test('a finished download says the launcher is restarting', async () => {
    const { wrapper } = await mountPage('/self-update')
    emit('launcher-update-available', 1)
    emit('launcher-update-progress', 1, 2)
    emit('launcher-update-downloaded')
    await settle()
    expect(message(wrapper)).toBe('Restarting...')
  })

  test('"launcher-update-failed" shows the failed look with its own message', async () => {
    const { wrapper } = await mountPage('/self-update')
    emit('launcher-update-failed', 'disk full')
    await settle()
    expect(message(wrapper)).toBe(
      'Failed to update, please check your internet connection and try again later.',
    )
    expect(wrapper.find('.update .buttons').exists()).toBe(true)
  })

  test('"launcher-ready" opens the library, but not once the screen is left', async () => {
    const { router } = await mountPage('/self-update')
    emit('launcher-ready')
    await settle()
    expect(router.currentRoute.value.path).toBe('/library')

    await router.push('/apps/a1/overview')
    await settle()
    emit('launcher-ready')
    await settle()
    expect(router.currentRoute.value.path).toBe('/apps/a1/overview')
  })

  // A screen that is gone keeps no subscription: left in place, a later "launcher-ready"
  // would take the user away from whatever screen they are on, and the others would keep
  // a dead screen's state alive for the life of the page.
  test.each([
    ['launcher-update-progress', [1, 2]],
    ['launcher-update-available', [1]],
    ['launcher-update-downloaded', []],
    ['launcher-update-failed', ['disk full']],
    ['launcher-ready', []],
  ])('leaving the screen ends its %s subscription', async (name, values) => {
    endableSubscriptions()
    const { wrapper, router } = await mountPage('/self-update')
    const whileShown = listenerCount(name)
    expect(whileShown).toBeGreaterThan(0)

    await router.push('/apps/a1/overview')
    await settle()
    expect(wrapper.find('main.update').exists()).toBe(false)
    expect(listenerCount(name)).toBe(whileShown - 1)

    emit(name, ...values)
    await settle()
    expect(router.currentRoute.value.path).toBe('/apps/a1/overview')
  })
})
