// The applications' downloads kept per application id, fed by one subscription for the whole
// page: each screen sees its own application's download, however the events of several
// downloads interleave, and a screen built in the middle of one sees it at once.
import { beforeEach, describe, expect, test, vi } from 'vitest'
import * as bridge from '@/bridge'
import { emit, listenerCount, resetBridge } from './fake-bridge.js'
import { buttonTexts, mountPage, settle, spyConsole } from './helpers.js'

vi.mock('@/bridge', () => import('./fake-bridge.js'))

const app = (id) => ({ id, name: `App ${id}` })
const cards = (wrapper) => wrapper.findAll('.library-card').map((card) => buttonTexts(card))

let consoleSpy

beforeEach(() => {
  resetBridge()
  consoleSpy = spyConsole()
  bridge.IsAppInstalled.mockImplementation(async (id) => id === 'c')
})

async function library(ids) {
  bridge.IndexLauncherApps.mockResolvedValue(ids.map(app))
  return mountPage('/library')
}

describe('downloads per application', () => {
  test('interleaved downloads of two applications reach their own cards', async () => {
    const { wrapper } = await library(['a', 'b', 'c'])
    expect(cards(wrapper)).toEqual([['Install'], ['Install'], ['Launch']])

    // Each row: an event, then the buttons of the three cards.
    const steps = [
      [['app-update-progress', app('a'), 10, 100], [[], ['Install'], ['Launch']]],
      [['app-update-progress', app('b'), 1, 50], [[], [], ['Launch']]],
      [['app-update-progress', app('a'), 60, 100], [[], [], ['Launch']]],
      [['app-update-progress', app('b'), 50, 50], [[], [], ['Launch']]],
      [['app-update-extracting', app('b')], [[], [], ['Launch']]],
      [['app-update-completed', app('b')], [[], ['Launch'], ['Launch']]],
      [['app-update-progress', app('a'), 70, 100], [[], ['Launch'], ['Launch']]],
      [['app-update-failed', app('a'), 'failed to download'], [['Install'], ['Launch'], ['Launch']]],
    ]
    for (const [[name, ...values], expected] of steps) {
      // b is installed by the time its download completes.
      if (name === 'app-update-completed') bridge.IsAppInstalled.mockImplementation(async (id) => id !== 'a')
      emit(name, ...values)
      await settle()
      expect(cards(wrapper), `${name} ${values[0].id}`).toEqual(expected)
    }
    // Each end refreshed only its own application: b once and a once beside the first round.
    expect(bridge.IsAppInstalled.mock.calls.map(([id]) => id)).toEqual(['a', 'b', 'c', 'b', 'a'])
  })

  test('one subscription serves every card', async () => {
    const { wrapper: two } = await library(['a', 'b'])
    const counts = (names) => names.map((name) => listenerCount(name))
    const names = ['app-update-progress', 'app-update-completed', 'app-update-failed']
    const withTwo = counts(names)
    two.unmount()

    resetBridge()
    await library(['a', 'b', 'c', 'd', 'e'])
    expect(counts(names)).toEqual(withTwo)
  })

  test('a failed download is told once, however many screens show applications', async () => {
    await library(['a', 'b', 'c'])
    emit('app-update-failed', app('a'), 'failed to extract')
    await settle()
    expect(consoleSpy.warn.mock.calls.filter(([what]) => what === 'AppUpdateFailed:')).toEqual([
      ['AppUpdateFailed:', 'failed to extract'],
    ])
  })

  test('a screen built in the middle of a download sees it at once', async () => {
    const { wrapper, router } = await library(['a', 'b', 'c'])
    emit('app-update-progress', app('a'), 10, 100)
    await settle()

    // The overview of the application being downloaded shows no button, although its own
    // status check (which comes back "not installed") ended after the download had begun.
    await router.push('/apps/a/overview')
    await settle()
    expect(buttonTexts(wrapper.find('.app-actions'))).toEqual([])

    // Events that come while no card is on screen still count.
    emit('app-update-progress', app('b'), 10, 100)
    await router.push('/library')
    await settle()
    expect(cards(wrapper)).toEqual([[], [], ['Launch']])

    bridge.IsAppInstalled.mockResolvedValue(true)
    emit('app-update-completed', app('a'))
    await settle()
    expect(cards(wrapper)).toEqual([['Launch'], [], ['Launch']])
  })
})
