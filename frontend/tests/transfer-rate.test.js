// The speed and the time left of a download, from a scripted series of progress events at
// scripted times: the pure measure, then the status bar that shows it.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { createRateMeter, formatSpeed, formatTimeLeft } from '@/utils/transferRate'
import { emit, resetBridge } from './fake-bridge.js'
import { mountPage, settle, spyConsole } from './helpers.js'

vi.mock('@/bridge', () => import('./fake-bridge.js'))

const MB = 1_000_000

describe('rate meter', () => {
  // Each step: [milliseconds since the start, bytes received, total]; the meter is read at
  // `at` milliseconds.
  test.each([
    ['nothing before the first event', [], 0, { bytesPerSecond: null, secondsLeft: null }],
    ['nothing during the first second', [[0, 0, 10 * MB], [500, MB, 10 * MB]], 900,
      { bytesPerSecond: null, secondsLeft: null }],
    ['a steady 1 MB/s', [[0, 0, 10 * MB], [1000, MB, 10 * MB], [2000, 2 * MB, 10 * MB]], 2000,
      { bytesPerSecond: MB, secondsLeft: 8 }],
    // Only the last three seconds count: the slow start falls out of the window.
    ['the last three seconds only',
      [[0, 0, 100 * MB], [1000, 0.1 * MB, 100 * MB], [2000, 0.2 * MB, 100 * MB],
        [3000, 2.2 * MB, 100 * MB], [4000, 4.2 * MB, 100 * MB], [5000, 6.2 * MB, 100 * MB]],
      5000, { bytesPerSecond: 2 * MB, secondsLeft: 46.9 }],
    // No event for a while: the bytes already counted spread over the whole window.
    ['a stall slowing the figures', [[0, 0, 10 * MB], [1000, 3 * MB, 10 * MB]], 3000,
      { bytesPerSecond: 1 * MB, secondsLeft: 7 }],
    ['a stall longer than the window', [[0, 0, 10 * MB], [1000, 3 * MB, 10 * MB]], 9000,
      { bytesPerSecond: 0, secondsLeft: null }],
    // A server that declares no length: a speed, but no time left.
    ['an undeclared length', [[0, 0, 18446744073709551615], [2000, 4 * MB, 18446744073709551615]], 2000,
      { bytesPerSecond: 2 * MB, secondsLeft: null }],
    // A count that goes back is a new download, measured from there.
    ['a restart', [[0, 0, 10 * MB], [2000, 6 * MB, 10 * MB], [3000, MB, 10 * MB], [3500, 2 * MB, 10 * MB]],
      3500, { bytesPerSecond: null, secondsLeft: null }],
  ])('%s', (_, steps, at, expected) => {
    const meter = createRateMeter()
    for (const [time, received, total] of steps) meter.add(received, total, time)
    const { bytesPerSecond, secondsLeft } = meter.read(at)
    expect(bytesPerSecond === null ? null : Math.round(bytesPerSecond)).toBe(expected.bytesPerSecond)
    expect(secondsLeft === null ? null : Math.round(secondsLeft * 10) / 10).toBe(expected.secondsLeft)
  })

  // A fast download sends thousands of events a second: the meter keeps a bounded number of
  // samples and still reads the rate exactly.
  test('keeps few samples however many events come', () => {
    const meter = createRateMeter()
    const perMs = 16_384 / 0.02 // a 16 KiB chunk every 20 microseconds
    let at = 0
    for (let i = 0; i <= 500_000; i++) {
      at = i * 0.02
      meter.add(Math.round(at * perMs), 1e12, at)
    }
    expect(meter.kept()).toBeLessThanOrEqual(3000 / 50 + 2)
    const { bytesPerSecond } = meter.read(at)
    expect(Math.abs(bytesPerSecond - perMs * 1000) / (perMs * 1000)).toBeLessThan(1e-6)
  })

  test.each([
    [0, '0 B/s'],
    [850, '850 B/s'],
    [999.4, '999 B/s'],
    [999.6, '1.0 kB/s'],
    [12_300, '12 kB/s'],
    [2_440_000, '2.4 MB/s'],
    [9_960_000, '10 MB/s'],
    [3_100_000_000, '3.1 GB/s'],
  ])('writes %d bytes a second as %s', (speed, text) => {
    expect(formatSpeed(speed)).toBe(text)
  })

  test.each([
    [0, '0 s left'],
    [7.2, '8 s left'],
    [59.5, '1 min 00 s left'],
    [125, '2 min 05 s left'],
    [14 * 60 + 30, '14 min left'],
    [80 * 60, '1 h 20 min left'],
  ])('writes %d seconds as %s', (seconds, text) => {
    expect(formatTimeLeft(seconds)).toBe(text)
  })
})

describe('status bar figures', () => {
  beforeEach(() => {
    resetBridge()
    spyConsole()
  })
  afterEach(() => {
    vi.useRealTimers()
  })

  const alpha = { id: 'a', name: 'Alpha' }
  const beta = { id: 'b', name: 'Beta' }
  const figures = (wrapper) => ({
    message: wrapper.find('.status-message').text(),
    speed: wrapper.find('.status-speed').exists() ? wrapper.find('.status-speed').text() : null,
    left: wrapper.find('.status-time-left').exists() ? wrapper.find('.status-time-left').text() : null,
  })

  // Mounts the page, then plays the script: a number moves the clock on by that many
  // milliseconds (the bar's own one-second refresh runs as it would), an array is an event.
  async function play(script) {
    vi.useFakeTimers({ toFake: ['Date', 'setInterval', 'clearInterval'] })
    vi.setSystemTime(new Date('2026-01-01T00:00:00Z'))
    const { wrapper } = await mountPage('/nowhere')
    for (const step of script) {
      if (typeof step === 'number') vi.advanceTimersByTime(step)
      else emit(...step)
    }
    await settle()
    return figures(wrapper)
  }

  const progress = (app, received, total = 10 * MB) => ['app-update-progress', app, received, total]

  test.each([
    ['hidden while the speed is unknown', [progress(alpha, 0), 400, progress(alpha, MB)],
      { message: 'Downloading Alpha...', speed: null, left: null }],
    ['shown beside the message once known',
      [progress(alpha, 0), 1000, progress(alpha, 2 * MB), 1000, progress(alpha, 4 * MB)],
      { message: 'Downloading Alpha...', speed: '2.0 MB/s', left: '3 s left' }],
    ['slowing down while no event comes',
      [progress(alpha, 0), 1000, progress(alpha, 3 * MB), 2000],
      { message: 'Downloading Alpha...', speed: '1.0 MB/s', left: '7 s left' }],
    ['only a speed for an undeclared length',
      [progress(alpha, 0, 18446744073709551615), 2000, progress(alpha, MB, 18446744073709551615)],
      { message: 'Downloading Alpha...', speed: '500 kB/s', left: null }],
    ['for the launcher\'s own download',
      [['launcher-update-progress', 0, 8 * MB], 2000, ['launcher-update-progress', 2 * MB, 8 * MB]],
      { message: 'Downloading update...', speed: '1.0 MB/s', left: '6 s left' }],
    // Another application's download starts its own measure.
    ['measured afresh for another download',
      [progress(alpha, 0), 2000, progress(alpha, 4 * MB), progress(beta, 0), 500, progress(beta, MB)],
      { message: 'Downloading Beta...', speed: null, left: null }],
    ['gone at the last byte',
      [progress(alpha, 0), 2000, progress(alpha, 4 * MB), progress(alpha, 10 * MB)],
      { message: 'Downloading Alpha...', speed: null, left: null }],
    ['gone at the extraction',
      [progress(alpha, 0), 2000, progress(alpha, 4 * MB), ['app-update-extracting', alpha]],
      { message: 'Extracting Alpha...', speed: null, left: null }],
    // The status message stays after a failure; only the figures go, for good.
    ['gone after a failure',
      [progress(alpha, 0), 2000, progress(alpha, 4 * MB), ['app-update-failed', alpha, 'failed'], 3000],
      { message: 'Downloading Alpha...', speed: null, left: null }],
    ['kept when another application\'s update fails',
      [progress(alpha, 0), 2000, progress(alpha, 4 * MB), ['app-update-failed', beta, 'app is updating']],
      { message: 'Downloading Alpha...', speed: '2.0 MB/s', left: '3 s left' }],
    ['gone once the launcher download is done',
      [['launcher-update-progress', 0, 8 * MB], 2000, ['launcher-update-progress', 2 * MB, 8 * MB],
        ['launcher-update-downloaded']],
      { message: 'Downloading update...', speed: null, left: null }],
  ])('%s', async (_, script, expected) => {
    expect(await play(script)).toEqual(expected)
  })

})
