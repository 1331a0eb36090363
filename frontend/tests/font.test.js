// @vitest-environment node
// The Readex Pro that the page's style sheet names: one file, variable in weight, holding
// every script the font covers. The font's variable form as it is published one file per
// script (@fontsource-variable/readex-pro) is the reference: the page's font must hold every
// character and glyph of each of those files and draw them the same at every weight.
import { spawnSync } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import * as fontkit from 'fontkit'
import { afterAll, describe, expect, test } from 'vitest'
import { builtFontsDir, builtFontsPrefix, findPython } from '../tools/fonts.js'

const pageRoot = fileURLToPath(new URL('..', import.meta.url))
const css = fs.readFileSync(path.join(pageRoot, 'src/styles/main.css'), 'utf8')

// The @font-face rule of Readex Pro and the file its url names, resolved as the build does:
// the made fonts by their prefix, anything else as a file of an installed package.
function readexProFace() {
  const faces = [...css.matchAll(/@font-face\s*{([^}]*)}/g)].map((m) => m[1])
  const face = faces.find((body) => /font-family:\s*'Readex Pro'/.test(body))
  const urls = [...face.matchAll(/url\('([^']+)'\)\s*format\('([^']+)'\)/g)]
  const weights = face.match(/font-weight:\s*(\d+)\s+(\d+)\s*;/)
  return {
    sources: urls.map((m) => ({ url: m[1], format: m[2] })),
    weights: weights ? [Number(weights[1]), Number(weights[2])] : null,
  }
}

function resolveFontUrl(url) {
  if (url.startsWith(`${builtFontsPrefix}/`)) {
    return path.join(builtFontsDir, url.slice(builtFontsPrefix.length + 1))
  }
  return path.join(pageRoot, 'node_modules', url)
}

const face = readexProFace()
const pageFontFile = resolveFontUrl(face.sources[0].url)
const pageFont = fontkit.openSync(pageFontFile)

const referenceFile = (subset) =>
  path.join(
    pageRoot,
    'node_modules/@fontsource-variable/readex-pro/files',
    `readex-pro-${subset}-wght-normal.woff2`,
  )
const reference = (subset) => fontkit.openSync(referenceFile(subset))

// The font of a file at one weight. fontkit draws a WOFF2 file only at its default weight,
// so the file is first unpacked to plain TrueType with fontTools (the tool the build uses).
const unpacked = fs.mkdtempSync(path.join(os.tmpdir(), 'readex-pro-'))
afterAll(() => fs.rmSync(unpacked, { recursive: true, force: true }))
const python = findPython()

function unpack(file) {
  const out = path.join(unpacked, `${path.basename(file, '.woff2')}.ttf`)
  if (!fs.existsSync(out)) {
    const run = spawnSync(python, ['-m', 'fontTools.ttLib.woff2', 'decompress', '-q', file, '-o', out])
    if (run.status !== 0) throw new Error(`could not unpack ${file}: ${run.stderr}`)
  }
  return out
}

const atWeight = (file, weight) => fontkit.openSync(unpack(file)).getVariation({ wght: weight })

// Outline points and advance of every glyph, at one weight, by glyph name.
function drawings(file, weight, names) {
  const font = atWeight(file, weight)
  const byName = new Map()
  for (let id = 0; id < font.numGlyphs; id++) {
    const glyph = font.getGlyph(id)
    if (names === undefined || names.has(glyph.name)) {
      byName.set(glyph.name, {
        points: glyph.path.commands.flatMap((c) => c.args),
        advance: glyph.advanceWidth,
      })
    }
  }
  return byName
}

// The largest distance, in font units, between two drawings of the same glyph; Infinity
// when their outlines differ in shape.
function distance(a, b) {
  if (a.points.length !== b.points.length) return Infinity
  let worst = Math.abs(a.advance - b.advance)
  for (let i = 0; i < a.points.length; i++) worst = Math.max(worst, Math.abs(a.points[i] - b.points[i]))
  return worst
}

describe('Readex Pro', () => {
  test('is one WOFF2 file whose weight range is the weight axis of the font in it', () => {
    expect(face.sources).toHaveLength(1)
    expect(face.sources[0].format).toBe('woff2')
    const axis = pageFont.variationAxes.wght
    expect(axis).toBeDefined()
    expect(face.weights).toEqual([axis.min, axis.max])
    // The weights the page's text asks for lie on the axis.
    for (const weight of [400, 500]) {
      expect(weight).toBeGreaterThanOrEqual(axis.min)
      expect(weight).toBeLessThanOrEqual(axis.max)
    }
  })

  // A letter of each script, then every character of the script's published file.
  test.each([
    ['arabic', 'U+0628', 0x0628],
    ['latin', 'U+0041', 0x0041],
    ['latin-ext', 'U+0142', 0x0142],
    ['vietnamese', 'U+1EA0', 0x1ea0],
  ])('holds every %s character (%s among them)', (subset, _, letter) => {
    expect(pageFont.hasGlyphForCodePoint(letter)).toBe(true)
    const ref = reference(subset)
    const missing = ref.characterSet.filter(
      (c) => ref.hasGlyphForCodePoint(c) && !pageFont.hasGlyphForCodePoint(c),
    )
    expect(missing.map((c) => c.toString(16))).toEqual([])
  })

  test('covers every named weight of the published variable font', () => {
    const axis = pageFont.variationAxes.wght
    for (const [name, { wght }] of Object.entries(reference('latin').namedVariations)) {
      expect([name, wght >= axis.min && wght <= axis.max]).toEqual([name, true])
    }
  })

  // Each glyph, the contextual forms of Arabic included, drawn at the ends of the axis, at
  // named weights and between them: no point and no advance more than 2 units of 1000 from
  // the reference. (Drawing a thousand glyphs five times takes seconds, hence the time.)
  test.each(['arabic', 'latin', 'latin-ext', 'vietnamese'])(
    'draws every %s glyph as the published variable font does, at every weight',
    (subset) => {
      const ref = reference(subset)
      const names = new Set()
      for (let id = 0; id < ref.numGlyphs; id++) names.add(ref.getGlyph(id).name)
      for (const weight of [200, 350, 500, 600, 700]) {
        const want = drawings(referenceFile(subset), weight)
        const got = drawings(pageFontFile, weight, names)
        const off = []
        for (const [name, drawing] of want) {
          const mine = got.get(name)
          if (mine === undefined || distance(mine, drawing) > 2) off.push(name)
        }
        expect([weight, off]).toEqual([weight, []])
      }
    },
    60_000,
  )
})
