import { fileURLToPath, URL } from 'node:url'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import { builtFonts } from './tools/fonts.js'

// The grain texture of the overview panel travels inside its style sheet; every other
// asset (above all the two fonts) stays a file of its own under assets/.
function inlineOnlyGrain(filePath) {
  if (filePath.endsWith('/grain.png')) return true
  if (/\.(ttf|woff2?|otf)$/.test(filePath)) return false
  return undefined
}

export default defineConfig({
  plugins: [vue(), builtFonts()],
  resolve: {
    alias: { '@': fileURLToPath(new URL('./src', import.meta.url)) },
  },
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    emptyOutDir: true,
    assetsInlineLimit: inlineOnlyGrain,
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/**/*.test.js'],
    restoreMocks: true,
    // The screens' style sheets are loaded as in the browser, so that tests of the look can
    // read the styles the page computes.
    css: true,
    setupFiles: ['tests/setup.js'],
  },
})
