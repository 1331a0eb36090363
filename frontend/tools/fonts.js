// The page's Readex Pro is made by the build: tools/readex_pro.py joins the font's six
// static weights (@expo-google-fonts/readex-pro, every script the font covers) into one
// variable font. It is made when Vite starts (build, development server or tests) and kept
// beside the installed packages, so that it is made again only when the packages or the
// script change, and never counts as a source of the page.
import { spawnSync } from 'node:child_process'
import { createHash } from 'node:crypto'
import fs from 'node:fs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

const pageRoot = fileURLToPath(new URL('..', import.meta.url))
const script = path.join(pageRoot, 'tools', 'readex_pro.py')
const weights = path.join(pageRoot, 'node_modules', '@expo-google-fonts', 'readex-pro')

// The style sheets name the made fonts through this prefix.
export const builtFontsPrefix = '@built-fonts'
export const builtFontsDir = path.join(pageRoot, 'node_modules', '.launcher-fonts')
export const readexProFile = path.join(builtFontsDir, 'readex-pro.woff2')
const stampFile = path.join(builtFontsDir, 'readex-pro.sources')

function filesBelow(dir) {
  return fs
    .readdirSync(dir, { recursive: true, withFileTypes: true })
    .filter((entry) => entry.isFile() && entry.name.endsWith('.ttf'))
    .map((entry) => path.join(entry.parentPath ?? entry.path, entry.name))
    .sort()
}

// What the made font is made from: the script and every weight file, by content.
function sourcesDigest() {
  if (!fs.existsSync(weights)) {
    throw new Error(`readex pro: ${weights} is missing; install the page's packages (npm ci)`)
  }
  const hash = createHash('sha256')
  for (const file of [script, ...filesBelow(weights)]) {
    hash.update(path.relative(pageRoot, file)).update('\0').update(fs.readFileSync(file))
  }
  return hash.digest('hex')
}

// The first Python 3 that has fontTools and the Brotli module that WOFF2 needs. Debian's
// packages (python3-fonttools, python3-brotli) are installed for /usr/bin/python3, which
// need not be the python3 that comes first on the PATH.
export function findPython() {
  const candidates = [process.env.LAUNCHER_PYTHON, 'python3', '/usr/bin/python3'].filter(Boolean)
  for (const python of candidates) {
    const probe = spawnSync(python, ['-c', 'import fontTools.varLib, brotli'], { stdio: 'ignore' })
    if (probe.status === 0) return python
  }
  throw new Error(
    `readex pro: no python with fontTools and brotli among ${candidates.join(', ')}; ` +
      'install python3-fonttools and python3-brotli (scripts/bootstrap.sh does), ' +
      'or name a python that has them in LAUNCHER_PYTHON',
  )
}

export function ensureReadexPro() {
  const digest = sourcesDigest()
  const made = fs.existsSync(stampFile) ? fs.readFileSync(stampFile, 'utf8') : ''
  if (made === digest && fs.existsSync(readexProFile)) return readexProFile

  const python = findPython()
  fs.rmSync(stampFile, { force: true })
  const run = spawnSync(python, [script, weights, readexProFile], { stdio: 'inherit' })
  if (run.status !== 0) {
    throw new Error(`readex pro: ${python} ${script} failed (${run.error ?? `status ${run.status}`})`)
  }
  fs.writeFileSync(stampFile, digest)
  return readexProFile
}

export function builtFonts() {
  return {
    name: 'launcher-built-fonts',
    config() {
      ensureReadexPro()
      return { resolve: { alias: [{ find: builtFontsPrefix, replacement: builtFontsDir }] } }
    },
  }
}
