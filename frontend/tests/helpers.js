// Mounting helpers shared by the screen tests.
import { flushPromises, mount } from '@vue/test-utils'
import { createMemoryHistory } from 'vue-router'
import { vi } from 'vitest'
import App from '@/App.vue'
import { createLauncherRouter } from '@/router'

// The whole page (root view, status bar, routes) at the given path, with lazy screens
// loaded and every pending bridge answer delivered. Styles are computed only for a page in
// the document, so tests of the look pass { attach: true }.
export async function mountPage(path, { attach = false } = {}) {
  const router = createLauncherRouter(createMemoryHistory())
  router.push(path)
  await router.isReady()
  const wrapper = mount(App, {
    global: { plugins: [router] },
    ...(attach ? { attachTo: document.body } : {}),
  })
  await settle()
  return { wrapper, router }
}

// Lets lazy route chunks load, navigations finish and bridge promises settle.
export async function settle() {
  for (let i = 0; i < 5; i++) {
    await flushPromises()
    await vi.dynamicImportSettled()
  }
}

// Silences the console for a test and gives back its spies, so that the page's console
// messages can be checked.
export function spyConsole() {
  return {
    log: vi.spyOn(console, 'log').mockImplementation(() => {}),
    warn: vi.spyOn(console, 'warn').mockImplementation(() => {}),
    error: vi.spyOn(console, 'error').mockImplementation(() => {}),
  }
}

export function buttonTexts(wrapper) {
  return wrapper.findAll('.buttons .button').map((b) => b.text())
}
