// Download fractions as the launcher's screens show them.

// received / total rounded to two decimals. Without values (the start of a download) the
// quotient is not a number; a server that declares no length sends the largest unsigned
// 64-bit total, which rounds to 0.
export function downloadFraction(received, total) {
  return Math.round((received / total) * 100) / 100
}

// True while a fraction means "under way": above 0 and below 1.
export function isPartial(fraction) {
  return fraction > 0 && fraction < 1
}

// Whole per cent, rounded down. The fraction has two decimals, but 0.29 * 100 is
// 28.999... in binary floating point, so the product is first rounded to a small
// precision before it is cut.
export function percentText(fraction) {
  return `${Math.floor(Math.round(fraction * 1e6) / 1e4)}%`
}
