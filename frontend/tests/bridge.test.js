import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import * as bridge from '@/bridge'

describe('bridge', () => {
  let shell

  beforeEach(() => {
    shell = { call: vi.fn(() => Promise.resolve('result')), on: vi.fn() }
    window.launcher = shell
  })

  afterEach(() => {
    delete window.launcher
  })

  test.each([
    ['CheckForAppUpdates', ['id-1']],
    ['DeleteApp', ['id-1']],
    ['GetAppMetadata', ['id-1']],
    ['GetLauncherMetadata', []],
    ['IndexLauncherApps', [0, 100]],
    ['InstallApp', ['id-1']],
    ['IsAppInstalled', ['id-1']],
    ['LaunchApp', ['id-1']],
    ['OpenUrl', ['https://example.org']],
    ['UpdateApp', ['id-1']],
    ['UpdateLauncher', []],
    ['GetCatalogueStatus', []],
    ['ProbeCatalogue', []],
    ['GetCachedLibrary', []],
    ['GetCachedAppMetadata', ['id-1']],
    ['IsAppInstalledLocally', ['id-1']],
    ['LaunchInstalledApp', ['id-1']],
  ])('%s forwards its name and arguments in order', async (name, args) => {
    await expect(bridge[name](...args)).resolves.toBe('result')
    expect(shell.call).toHaveBeenCalledExactlyOnceWith(name, ...args)
  })

  test('a failed operation rejects with the error text of the launcher', async () => {
    shell.call.mockReturnValue(Promise.reject(new Error('no update available')))
    await expect(bridge.UpdateLauncher()).rejects.toThrow('no update available')
  })

  test('a call that throws inside the shell becomes a rejection', async () => {
    shell.call.mockImplementation(() => {
      throw new Error('bridge broken')
    })
    await expect(bridge.GetLauncherMetadata()).rejects.toThrow('bridge broken')
  })

  test('without the shell every call rejects instead of throwing', async () => {
    delete window.launcher
    await expect(bridge.InstallApp('id-1')).rejects.toThrow('launcher bridge is not available')
  })

  test('listen subscribes through the shell and the callback gets the values separately', () => {
    const stop = () => {}
    shell.on.mockReturnValue(stop)
    const received = []
    expect(bridge.listen('app-update-progress', (...v) => received.push(v))).toBe(stop)

    const [name, callback] = shell.on.mock.calls[0]
    expect(name).toBe('app-update-progress')
    callback({ id: 'a' }, 10, 20)
    callback({ id: 'a' }, 20, 20)
    expect(received).toEqual([
      [{ id: 'a' }, 10, 20],
      [{ id: 'a' }, 20, 20],
    ])
  })

  test('listen without the shell warns and does not throw', () => {
    delete window.launcher
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    expect(() => bridge.listen('launcher-ready', () => {})).not.toThrow()
    expect(warn).toHaveBeenCalled()
  })
})
