// Small readers for the catalogue records that arrive from the launcher as plain JSON.

// The "url" of the first file of the given type in record.files.entities, or '' when the
// record has no files or none of that type.
export function fileUrl(record, type) {
  const files = record?.files?.entities
  if (!Array.isArray(files)) return ''
  const file = files.find((f) => f?.type === type)
  return typeof file?.url === 'string' ? file.url : ''
}

// Dates travel as RFC 3339 text with up to nanosecond precision. Not every engine parses
// more than three fractional digits, so the fraction is cut to milliseconds first.
export function toDate(value) {
  if (typeof value !== 'string') return value
  const trimmed = value.replace(/(\.\d{3})\d+/, '$1')
  return new Date(trimmed)
}

// A copy of the record with "createdAt" and "updatedAt" turned into date values.
export function withDates(record) {
  if (!record || typeof record !== 'object') return record
  const copy = { ...record }
  for (const key of ['createdAt', 'updatedAt']) {
    if (typeof copy[key] === 'string') copy[key] = toDate(copy[key])
  }
  return copy
}

// An application record with its own dates and every release's dates as date values.
export function withAppDates(app) {
  const copy = withDates(app)
  const releases = copy?.releases?.entities
  if (Array.isArray(releases)) {
    copy.releases = { ...copy.releases, entities: releases.map(withDates) }
  }
  return copy
}

// The newest release is the first one the catalogue lists; {} when there is none.
export function newestRelease(app) {
  const releases = app?.releases?.entities
  return Array.isArray(releases) && releases.length > 0 ? releases[0] : {}
}

// The release heading: empty without a version, the version alone without a name,
// otherwise "version - name".
export function releaseHeading(release) {
  const version = typeof release?.version === 'string' ? release.version : ''
  if (version === '') return ''
  if (!release.name) return version
  return `${version} - ${release.name}`
}

// The line under the release heading: "(description, created)" with the creation time in
// the system's local format; '' when the release has no description.
export function releaseDetails(release) {
  if (!release?.description) return ''
  const created = release.createdAt
  if (created instanceof Date && !Number.isNaN(created.getTime())) {
    return `(${release.description}, ${created.toLocaleString()})`
  }
  return `(${release.description})`
}

// Only web addresses become clickable links; anything else (a "javascript:" address in a
// catalogue entry, say) is shown as text and never followed.
export function safeHref(url) {
  if (typeof url !== 'string') return undefined
  try {
    const parsed = new URL(url)
    return parsed.protocol === 'http:' || parsed.protocol === 'https:' ? url : undefined
  } catch {
    return undefined
  }
}

// A CSS url() value for an address from outside, quoted so that it cannot end the
// declaration early.
export function cssUrl(url) {
  if (!url) return 'none'
  const quoted = String(url).replace(/[\\"]/g, '\\$&').replace(/[\r\n\f]/g, '')
  return `url("${quoted}")`
}

// A time from the launcher (RFC 3339 text or a date value) as the system's local date and
// time, for example "Dec 15, 2026, 11:01 PM"; '' when there is no valid time.
export function localDateTime(value) {
  const date = toDate(value)
  if (!(date instanceof Date) || Number.isNaN(date.getTime())) return ''
  return date.toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' })
}
