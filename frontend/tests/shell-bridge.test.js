// The launcher's own bridge script (src/shell/launcher-bridge.js), run as the window runs it:
// its calls leave through the channel of the window it finds, as text, and the answers come
// back in batches through window.launcher._receive.
import { readFileSync } from 'node:fs'
import path from 'node:path'
import { afterEach, describe, expect, test } from 'vitest'

// The shell's sources lie beside the page's folder.
const source = readFileSync(path.resolve(import.meta.dirname, '../../src/shell/launcher-bridge.js'), 'utf8')

function loadBridge() {
  delete window.launcher
  new Function(source)()
  return window.launcher
}

// What a window's channel was handed.
function channel() {
  const posted = []
  return { posted, postMessage: (message) => posted.push(message) }
}

describe('the launcher bridge script', () => {
  afterEach(() => {
    delete window.launcher
    delete window.webkit
    delete window.chrome
  })

  test.each([
    ['the Windows window (WebView2)', () => ({ chrome: { webview: channel() } }), (w) => w.chrome.webview],
    ['the Linux window (WebKit)', () => ({ webkit: { messageHandlers: { launcher: channel() } } }),
      (w) => w.webkit.messageHandlers.launcher],
  ])('in %s a call is posted as text and settled by the batch that answers it', async (_, make, target) => {
    Object.assign(window, make())
    const launcher = loadBridge()

    const metadata = launcher.call('GetLauncherMetadata')
    const update = launcher.call('UpdateLauncher')
    const posted = target(window).posted
    expect(posted).toHaveLength(2)
    for (const message of posted) expect(typeof message).toBe('string')
    const [first, second] = posted.map((m) => JSON.parse(m))
    expect(first).toEqual({ id: first.id, name: 'GetLauncherMetadata', args: [] })
    expect(second.name).toBe('UpdateLauncher')

    const answered = launcher._receive(
      JSON.stringify([
        { id: second.id, error: 'no update available' },
        { id: first.id, result: { name: 'Launcher' } },
      ]),
    )
    expect(answered).toBe(2)
    await expect(metadata).resolves.toEqual({ name: 'Launcher' })
    await expect(update).rejects.toThrow('no update available')
  })

  test('a WebView2 object without postMessage is no channel', async () => {
    window.chrome = { webview: {} }
    const launcher = loadBridge()
    await expect(launcher.call('GetLauncherMetadata')).rejects.toThrow('launcher bridge is not available')
  })

  test('without any window channel a call is rejected', async () => {
    const launcher = loadBridge()
    await expect(launcher.call('GetLauncherMetadata')).rejects.toThrow('launcher bridge is not available')
  })
})
