// The page's look as the browser computes it from the real style sheets: the global one
// and each screen's own.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import '@/styles/main.css'
import * as bridge from '@/bridge'
import { emit, resetBridge } from './fake-bridge.js'
import { mountPage, settle, spyConsole } from './helpers.js'

vi.mock('@/bridge', () => import('./fake-bridge.js'))

const style = (wrapper, selector) => getComputedStyle(wrapper.find(selector).element)

beforeEach(() => {
  resetBridge()
  spyConsole()
})

// A library of two cards, each showing Install and Launch and Update: the widest button row.
async function libraryWithButtons() {
  bridge.IndexLauncherApps.mockResolvedValue([
    { id: 'a', name: 'Alpha' },
    { id: 'b', name: 'Beta' },
  ])
  bridge.IsAppInstalled.mockResolvedValue(true)
  bridge.CheckForAppUpdates.mockResolvedValue(1)
  return (await mountPage('/library', { attach: true })).wrapper
}

async function overviewWithButtons() {
  bridge.GetAppMetadata.mockResolvedValue({ id: 'a', name: 'Alpha' })
  bridge.IsAppInstalled.mockResolvedValue(true)
  bridge.CheckForAppUpdates.mockResolvedValue(1)
  return (await mountPage('/apps/a/overview', { attach: true })).wrapper
}

describe('buttons', () => {
  test.each([
    ['a library card', libraryWithButtons, '.library-card .buttons', '0.25rem', 'row'],
    ['the overview', overviewWithButtons, '.app-actions .buttons', '0.5rem', 'column'],
  ])('on %s stand exactly the row gap apart', async (_, mountScreen, row, gap, direction) => {
    const wrapper = await mountScreen()
    expect(wrapper.find(row).findAll('.button')).toHaveLength(2)
    const rowStyle = style(wrapper, row)
    expect(rowStyle.gap).toBe(gap)
    expect(rowStyle.flexDirection).toBe(direction)
    // No margin of their own, which would add to the gap.
    for (const button of wrapper.find(row).findAll('.button')) {
      expect(getComputedStyle(button.element).margin).toBe('0px')
    }
  })

  test('have vertical padding only', async () => {
    const wrapper = await libraryWithButtons()
    const button = style(wrapper, '.button')
    expect([button.paddingTop, button.paddingBottom]).toEqual(['8px', '8px'])
    expect([button.paddingLeft, button.paddingRight]).toEqual(['0px', '0px'])
    expect([button.minWidth, button.maxWidth]).toEqual(['100px', '160px'])
  })
})

describe('library card', () => {
  test('its glare is white at 20 per cent down to 90 per cent of its height', async () => {
    const wrapper = await libraryWithButtons()
    const glare = style(wrapper, '.library-card-glare')
    expect(glare.backgroundImage).toBe(
      'linear-gradient(to bottom, rgba(255, 255, 255, 0.2) 0%, rgba(255, 255, 255, 0.2) 90%, ' +
        'rgba(255, 255, 255, 0.4) 95%, rgba(255, 255, 255, 0) 100%)',
    )
    expect(glare.opacity).toBe('0.05')
  })
})

describe('overview panel', () => {
  test('darkens and grains its inside, with no colour from the frame', async () => {
    const wrapper = await overviewWithButtons()
    const panel = style(wrapper, '.app-content')
    const layers = panel.backgroundImage
    expect(layers).toMatch(/^url\("[^"]*grain[^"]*\.png"\), linear-gradient\(150deg, rgba\(0, 0, 0, 0\.4\), rgba\(0, 0, 0, 0\.7\)\)$/)
    expect(panel.backgroundSize.replace(/\s+/g, ' ')).toBe('80px 80px, 100% 100%')
    // The layers stay inside the border, over the blurred picture behind the panel.
    expect(panel.backgroundClip).toBe('padding-box')
    expect(panel.backgroundColor).toBe('transparent')
    expect(panel.backdropFilter).toBe('blur(5px)')
    expect(panel.borderTopWidth).toBe('2px')
    expect(panel.borderTopColor).toBe('transparent')
  })

  test('draws its gradient frame on the 2-pixel border only', async () => {
    const wrapper = await overviewWithButtons()
    const panel = wrapper.find('.app-content')
    const frame = panel.find('.app-content-frame')
    expect(frame.exists()).toBe(true)
    const ring = getComputedStyle(frame.element)
    expect(ring.backgroundImage).toBe(
      'linear-gradient(135deg, rgba(255, 0, 255, 0.5), rgba(0, 0, 0, 0) 40%, ' +
        'rgba(0, 0, 0, 0) 60%, rgba(0, 255, 255, 0.5))',
    )
    // Laid over the border box, and cut away inside the 2-pixel padding.
    expect(ring.position).toBe('absolute')
    expect(ring.inset).toBe('-2px')
    expect(ring.padding).toBe('2px')
    expect(ring.mask.replace(/\s+/g, ' ')).toBe(
      'linear-gradient(#000 0 0) content-box exclude, linear-gradient(#000 0 0)',
    )
    expect(ring.pointerEvents).toBe('none')
    // The content scrolls inside the frame, never with it.
    expect(style(wrapper, '.app-content').overflow).not.toBe('auto')
    expect(style(wrapper, '.app-content-scroll').overflow).toBe('auto')
  })
})

describe('status bar', () => {
  afterEach(() => {
    vi.useRealTimers()
  })

  test('writes the speed and the time left in the page\'s font, at the bar\'s size', async () => {
    vi.useFakeTimers({ toFake: ['Date', 'setInterval', 'clearInterval'] })
    const { wrapper } = await mountPage('/nowhere', { attach: true })
    const app = { id: 'a', name: 'Alpha' }
    emit('app-update-progress', app, 0, 4_000_000)
    vi.advanceTimersByTime(1000)
    emit('app-update-progress', app, 1_000_000, 4_000_000)
    await settle()
    const body = getComputedStyle(document.body).fontFamily
    expect(body).toMatch(/^"Readex Pro", /)
    for (const selector of ['.status-message', '.status-speed', '.status-time-left']) {
      const figure = style(wrapper, selector)
      expect([selector, figure.fontFamily, figure.fontSize]).toEqual([selector, body, '12px'])
    }
  })
})

// Drawn on the CPU (the window marks the root "cpu-drawn" before the page loads), WebKit
// leaves out blurs of what lies behind an element, so the panel and the card feet paint their
// own: a blurred copy of the picture under the same darkening, and no blur of the backdrop.
describe('blurs painted by the page when it is drawn on the CPU', () => {
  afterEach(() => document.documentElement.classList.remove('cpu-drawn'))

  const pictures = {
    id: 'a',
    name: 'Alpha',
    files: {
      entities: [
        { type: 'launcher-app-background-image', url: 'https://cdn.example.org/back.png' },
        { type: 'launcher-app-card-image', url: 'https://cdn.example.org/card.png' },
      ],
    },
  }
  async function overview() {
    bridge.GetAppMetadata.mockResolvedValue(pictures)
    return (await mountPage('/apps/a/overview', { attach: true })).wrapper
  }
  async function library() {
    // Two applications: with one, the library would open its overview instead.
    bridge.IndexLauncherApps.mockResolvedValue([pictures, { ...pictures, id: 'b', name: 'Beta' }])
    return (await mountPage('/library', { attach: true })).wrapper
  }

  test.each([
    ['the overview panel', overview, '.app-content', 'blur(5px)', 'back.png', 'rgba(0, 0, 0, 0.7)'],
    ['a card foot', library, '.library-card-foot', 'blur(15px)', 'card.png', 'rgba(0, 0, 0, 0.75)'],
  ])('on %s', async (_, mountScreen, owner, blur, picture, darkening) => {
    // Composited, the owner blurs its backdrop and darkens itself; the copy stays hidden.
    const composited = await mountScreen()
    const shaded = style(composited, owner)
    expect(shaded.backdropFilter).toBe(blur)
    expect(shaded.backgroundImage + shaded.backgroundColor).toContain(darkening)
    expect(style(composited, `${owner}-backdrop`).display).toBe('none')
    composited.unmount()

    document.documentElement.classList.add('cpu-drawn')
    const wrapper = await mountScreen()
    const own = style(wrapper, owner)
    expect(own.backdropFilter).toBe('none')
    expect(own.backgroundImage + own.backgroundColor).not.toContain(darkening)
    expect(own.isolation).toBe('isolate')
    const layer = style(wrapper, `${owner}-backdrop`)
    expect([layer.display, layer.position, layer.zIndex, layer.overflow]).toEqual(['block', 'absolute', '-1', 'hidden'])
    const copy = style(wrapper, `${owner}-picture`)
    expect(copy.filter).toBe(blur)
    expect(copy.backgroundImage).toContain(picture)
    // The darkening lies over the copy, as it lay over the blurred backdrop.
    const shade = style(wrapper, `${owner}-shade`)
    expect(shade.backgroundImage + shade.backgroundColor).toContain(darkening)
  })
})
