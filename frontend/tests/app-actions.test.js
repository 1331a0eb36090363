import { describe, expect, test, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import AppActions from '@/components/AppActions.vue'
import { UpdateAvailability } from '@/constants'

const { UpToDate, Available, Unknown } = UpdateAvailability

// The buttons with the given status and a spy for each action.
function mountActions(status) {
  const handlers = { onInstall: vi.fn(), onUpdate: vi.fn(), onLaunch: vi.fn() }
  const wrapper = mount(AppActions, { props: { ...status, ...handlers } })
  return { wrapper, handlers }
}

const texts = (wrapper) => wrapper.findAll('button').map((b) => b.text())

describe('application actions', () => {
  test.each([
    // Before the first refresh every value is unset.
    ['unset', {}, ['Install']],
    ['unset values passed through', { installed: undefined, installing: undefined }, ['Install']],
    ['not installed', { installed: false, installing: false, updateAvailable: UpToDate }, ['Install']],
    // An update that is reported for a missing application offers no Update.
    ['not installed, update reported', { installed: false, installing: false, updateAvailable: Available }, ['Install']],
    ['installed and current', { installed: true, installing: false, updateAvailable: UpToDate }, ['Launch']],
    ['installed with an update', { installed: true, installing: false, updateAvailable: Available }, ['Update', 'Launch']],
    ['installed, update unknown', { installed: true, installing: false, updateAvailable: Unknown }, ['Launch']],
    ['installed, update not yet checked', { installed: true, installing: false }, ['Launch']],
    ['downloading, not installed', { installed: false, installing: true, updateAvailable: UpToDate }, []],
    ['downloading an update', { installed: true, installing: true, updateAvailable: Available }, []],
  ])('%s shows %j', (_, status, expected) => {
    const { wrapper } = mountActions(status)
    expect(texts(wrapper)).toEqual(expected)
    // Every shown button has the common look, inside the one row of buttons.
    expect(wrapper.classes()).toEqual(['buttons'])
    expect(wrapper.findAll('.buttons > button.button.effect-default')).toHaveLength(expected.length)
  })

  test('follows a change of status without being mounted again', async () => {
    const { wrapper } = mountActions({ installed: false, installing: false })
    expect(texts(wrapper)).toEqual(['Install'])
    await wrapper.setProps({ installing: true })
    expect(texts(wrapper)).toEqual([])
    await wrapper.setProps({ installed: true, installing: false, updateAvailable: Available })
    expect(texts(wrapper)).toEqual(['Update', 'Launch'])
  })

  test.each([
    ['Install', 'onInstall', { installed: false }],
    ['Update', 'onUpdate', { installed: true, updateAvailable: Available }],
    ['Launch', 'onLaunch', { installed: true, updateAvailable: Available }],
  ])('a click on %s calls only its own handler, with the click', async (text, handler, status) => {
    const { wrapper, handlers } = mountActions(status)
    await wrapper.findAll('button').find((b) => b.text() === text).trigger('click')

    expect(handlers[handler]).toHaveBeenCalledOnce()
    const [event] = handlers[handler].mock.calls[0]
    expect(event).toBeInstanceOf(Event)
    expect(event.type).toBe('click')
    for (const [name, fn] of Object.entries(handlers)) {
      if (name !== handler) expect(fn, name).not.toHaveBeenCalled()
    }
  })

  test('the handler can keep the click from reaching the surrounding element', async () => {
    const outer = vi.fn()
    const wrapper = mount({
      components: { AppActions },
      template: `<div @click="outer"><AppActions :installed="false" @install="stop" /></div>`,
      methods: { outer, stop: (event) => event.stopPropagation() },
    })
    await wrapper.find('button').trigger('click')
    expect(outer).not.toHaveBeenCalled()
  })
})
