// The one rule of an application's actions (useAppActions): which buttons fit its state, and
// that a click on the card and on the overview goes on under the same rule, checked afresh.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { defineComponent, h } from 'vue'
import { mount } from '@vue/test-utils'
import * as bridge from '@/bridge'
import { UpdateAvailability } from '@/constants'
import { useAppDownloadFeed } from '@/composables/appDownloads'
import { useAppActions } from '@/composables/useAppActions'
import { useCatalogueMode } from '@/composables/useCatalogueMode'
import { emit, resetBridge } from './fake-bridge.js'
import { mountPage, settle, spyConsole } from './helpers.js'

vi.mock('@/bridge', () => import('./fake-bridge.js'))

const { UpToDate, Available, Unknown } = UpdateAvailability
const app = (id) => ({ id, name: `App ${id}` })

let consoleSpy

beforeEach(() => {
  resetBridge()
  consoleSpy = spyConsole()
})

afterEach(() => {
  useCatalogueMode().leaveOffline()
})

// The launcher answers the application's status checks with `installed` and `update`;
// `offline` makes the update check fail the way a catalogue that does not answer does.
function answer({ installed, update, offline = false }) {
  bridge.IsAppInstalled.mockResolvedValue(installed)
  bridge.IsAppInstalledLocally.mockResolvedValue(installed)
  if (offline) {
    bridge.CheckForAppUpdates.mockRejectedValue(new Error('failed to get app metadata: the server answered 503'))
    bridge.GetCatalogueStatus.mockResolvedValue({
      reachable: false,
      lastContact: null,
      cached: true,
      failure: { kind: 'status', message: 'the server answered 503' },
    })
  } else {
    bridge.CheckForAppUpdates.mockResolvedValue(update)
  }
}

// useAppActions of application "a" in a component of its own, beside the page's download feed.
function mountActions() {
  let actions
  const Host = defineComponent({
    setup() {
      useAppDownloadFeed()
      actions = useAppActions('a')
      return () => h('div')
    },
  })
  mount(Host)
  return actions
}

describe('the buttons that fit an application', () => {
  const none = { install: false, update: false, launch: false, notInstalled: false }

  test.each([
    ['not installed', { installed: false, update: UpToDate }, { install: true }],
    ['not installed, an update reported', { installed: false, update: Available }, { install: true }],
    ['installed and current', { installed: true, update: UpToDate }, { launch: true }],
    ['installed with an update', { installed: true, update: Available }, { update: true, launch: true }],
    ['installed, the update unknown', { installed: true, update: Unknown }, { launch: true }],
    ['not installed, downloading', { installed: false, update: UpToDate, downloading: true }, {}],
    ['installed, downloading its update', { installed: true, update: Available, downloading: true }, {}],
    ['installed, offline', { installed: true, offline: true }, { launch: true }],
    ['not installed, offline', { installed: false, offline: true }, { notInstalled: true }],
  ])('%s: %j', async (_, { downloading = false, ...status }, expected) => {
    answer(status)
    const actions = mountActions()
    // Before the first refresh nothing is known, and Install shows.
    expect(actions.buttons.value).toEqual({ ...none, install: true })

    await actions.updateAppInstalledStatus()
    if (downloading) emit('app-update-progress', app('a'), 1, 10)
    await settle()
    expect(actions.buttons.value).toEqual({ ...none, ...expected })
  })
})

// The card and the overview once carried a copy each of what a click does, and the copies
// differed. Each row: the status that the buttons show, the status that the launcher gives
// when the click checks again, and what the click then does.
describe.each([
  [
    'the library card',
    async () => {
      bridge.IndexLauncherApps.mockResolvedValue([app('a'), app('b')])
      const { wrapper } = await mountPage('/library')
      return wrapper.findAll('.library-card')[0]
    },
  ],
  [
    'the overview',
    async () => {
      const { wrapper } = await mountPage('/apps/a/overview')
      return wrapper.find('.app-actions')
    },
  ],
])('a click on %s', (_, open) => {
  test.each([
    ['Install', { installed: false, update: UpToDate }, { installed: false, update: UpToDate }, 'InstallApp', ''],
    ['Install', { installed: false, update: UpToDate }, { installed: true, update: UpToDate }, null, 'App is already installed.'],
    ['Update', { installed: true, update: Available }, { installed: true, update: Available }, 'UpdateApp', ''],
    ['Update', { installed: true, update: Available }, { installed: true, update: UpToDate }, null, 'App is up to date.'],
    ['Update', { installed: true, update: Available }, { installed: false, update: Available }, null, 'App is not installed.'],
    ['Update', { installed: true, update: Available }, { installed: true, update: Unknown }, null, 'No update is known.'],
    ['Update', { installed: true, update: Available }, { installed: true, offline: true }, null, 'Nothing can be downloaded offline.'],
    ['Launch', { installed: true, update: UpToDate }, { installed: true, update: UpToDate }, 'LaunchApp', ''],
    ['Launch', { installed: true, update: UpToDate }, { installed: false, update: UpToDate }, null, 'App is not installed.'],
  ])('on %s, shown for %j, finding %j, calls %s', async (button, shown, fresh, call, warning) => {
    answer(shown)
    const place = await open()
    answer(fresh)
    await place.findAll('.buttons .button').find((b) => b.text() === button).trigger('click')
    await settle()

    for (const name of ['InstallApp', 'UpdateApp', 'LaunchApp', 'LaunchInstalledApp']) {
      if (name === call) expect(bridge[name], name).toHaveBeenCalledExactlyOnceWith('a')
      else expect(bridge[name], name).not.toHaveBeenCalled()
    }
    if (warning) expect(consoleSpy.warn).toHaveBeenCalledWith(warning)
    else expect(consoleSpy.warn).not.toHaveBeenCalled()
  })
})
