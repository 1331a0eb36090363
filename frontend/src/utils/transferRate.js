// The speed and the time left of one download, worked out from its progress events.
//
// A progress event comes with every chunk, so single steps say little: the speed is the
// number of bytes received over the last few seconds, divided by those seconds. Until the
// download has run for a second there is no speed worth showing; a download that stalls
// slows down in the figures as its bytes fall out of the window.

// The largest total that still is a byte count: a server that declares no length makes the
// launcher send the largest unsigned 64-bit number instead, which has no time left.
const LargestTotal = Number.MAX_SAFE_INTEGER

// Events come by the thousand each second on a fast line, so the meter keeps samples at
// least `stepMs` apart (the newest one always): a few dozen over the window, however many
// events arrive, and dropping the oldest stays cheap.
export function createRateMeter({ windowMs = 3000, minSpanMs = 1000, stepMs = 50 } = {}) {
  let samples = [] // { at, received }, oldest first
  let total = NaN

  function forgetBefore(now) {
    // Keep one sample at or before the window's start, so the window is always spanned.
    while (samples.length > 1 && samples[1].at <= now - windowMs) samples.shift()
  }

  return {
    // Takes one progress event at `now` (milliseconds). A count below the last one means
    // that a new download began.
    add(received, totalBytes, now) {
      if (!Number.isFinite(received) || received < 0) return
      const last = samples[samples.length - 1]
      if (last && (received < last.received || now < last.at)) samples = []
      const beforeLast = samples[samples.length - 2]
      if (beforeLast && now - beforeLast.at < stepMs) samples[samples.length - 1] = { at: now, received }
      else samples.push({ at: now, received })
      total = totalBytes
      forgetBefore(now)
    },

    // How many samples are kept.
    kept() {
      return samples.length
    },

    // Forgets the download.
    reset() {
      samples = []
      total = NaN
    },

    // Bytes per second and seconds left at `now`, each null while unknown.
    read(now) {
      if (samples.length === 0) return { bytesPerSecond: null, secondsLeft: null }
      forgetBefore(now)
      const first = samples[0]
      const received = samples[samples.length - 1].received
      const span = now - first.at
      if (span < minSpanMs) return { bytesPerSecond: null, secondsLeft: null }
      const bytesPerSecond = ((received - first.received) * 1000) / span
      const totalKnown = Number.isFinite(total) && total > 0 && total <= LargestTotal
      const secondsLeft =
        totalKnown && bytesPerSecond > 0 && total >= received
          ? (total - received) / bytesPerSecond
          : null
      return { bytesPerSecond, secondsLeft }
    },
  }
}

// "850 B/s", "12 kB/s", "2.4 MB/s": decimal units, one decimal below 10.
export function formatSpeed(bytesPerSecond) {
  const units = ['B/s', 'kB/s', 'MB/s', 'GB/s']
  let value = bytesPerSecond
  let unit = 0
  while (value >= 999.5 && unit < units.length - 1) {
    value /= 1000
    unit++
  }
  const digits = unit > 0 && value < 9.95 ? 1 : 0
  return `${value.toFixed(digits)} ${units[unit]}`
}

// "8 s left", "2 min 05 s left", "14 min left", "1 h 20 min left"; whole seconds, rounded up.
export function formatTimeLeft(seconds) {
  const whole = Math.max(0, Math.ceil(seconds))
  if (whole < 60) return `${whole} s left`
  const minutes = Math.floor(whole / 60)
  if (minutes < 10) return `${minutes} min ${String(whole % 60).padStart(2, '0')} s left`
  if (minutes < 60) return `${minutes} min left`
  return `${Math.floor(minutes / 60)} h ${minutes % 60} min left`
}
