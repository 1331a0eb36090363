/*
 * Converts between RFC 3339 text and an instant held as UTC seconds, nanoseconds and an offset.
 * Parse checks the fixed-width fields, turns the local date into a day count and subtracts the
 * offset; the printers add the offset back before splitting the seconds into date and clock. The
 * offset thus changes how an instant is shown, not which instant it is. The calendar work is
 * integer arithmetic on days from 1970-01-01 and does not consult the system's time zone.
 */
#include "core/time.h"

#include <fmt/format.h>

namespace launcher {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so that a leap day is the last day of its year: 2024-02-29
    // becomes day 365 of year 2023.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted first to round down: year -1
    // gives era -1 and year 399 within it, keeping yoe in 0..399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days; 719468 is the distance from 0000-03-01 to 1970-01-01.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month, day;
};

// The inverse of daysFromCivil, with the same March-based years and the same rounding down for
// days before the first era.
Civil civilFromDays(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Taking the leap days out first keeps the last day of a leap year from spilling into the next
    // one: day 146096 gives (146096 - 100 + 4 - 1) / 365 = 399, not 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // January and February go back to the calendar year that follows their March-based one.
    return {y + (m <= 2), m, d};
}

bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(std::int64_t y, unsigned m) {
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Needs m in 1..12, because it indexes the table; Parse checks the month before calling.
    return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

// Reads exactly n digits at pos.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
    // On failure out may be untouched or hold a partial number, so it may be used only after a
    // true result.
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

Error bad(std::string_view text, std::string_view why) {
    // The debug format quotes and escapes the input, so control characters in it do not reach the
    // message raw.
    return Error(fmt::format("parsing time {:?}: {}", std::string(text), why), ErrorCode::InvalidArgument);
}

struct Local {
    Civil date;
    int hour, minute, second;
};

Local localOf(std::int64_t unixSeconds, std::int32_t offset) {
    const std::int64_t local = unixSeconds + offset;
    std::int64_t days = local / 86400;
    std::int64_t secs = local % 86400;
    // The remainder takes the sign of the dividend, so times before 1970 borrow a day: -1 becomes
    // day -1 with 86399 seconds, which is 1969-12-31T23:59:59.
    if (secs < 0) {
        secs += 86400;
        days -= 1;
    }
    return {civilFromDays(days), static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
            static_cast<int>(secs % 60)};
}

std::string fraction(std::int32_t nanos) {
    if (nanos == 0) return {};
    // Padding to nine digits keeps the leading zeros that give the value its place: 50000000
    // becomes "050000000" and then ".05".
    std::string f = fmt::format("{:09d}", nanos);
    while (!f.empty() && f.back() == '0') f.pop_back();
    return "." + f;
}

}  // namespace

// Stores the values unchecked; m_utc keeps its default of true, so a zero offset prints as "UTC"
// in String.
Time Time::FromUnix(std::int64_t unixSeconds, std::int32_t nanos, std::int32_t offsetSeconds) {
    Time t;
    t.m_unixSeconds = unixSeconds;
    t.m_nanos = nanos;
    t.m_offsetSeconds = offsetSeconds;
    return t;
}

Result<Time> Time::Parse(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SS[.F+](Z|+HH:MM|-HH:MM)
    int year, month, day, hour, minute, second;
    // The size test must come before the separator is read: digits proves only that the digits
    // themselves are there. The following fields repeat the pattern.
    if (!digits(text, 0, 4, year) || text.size() < 5 || text[4] != '-') return Fail(bad(text, "bad year"));
    if (!digits(text, 5, 2, month) || text.size() < 8 || text[7] != '-') return Fail(bad(text, "bad month"));
    if (!digits(text, 8, 2, day) || text.size() < 11 || text[10] != 'T') return Fail(bad(text, "bad day"));
    if (!digits(text, 11, 2, hour) || text.size() < 14 || text[13] != ':') return Fail(bad(text, "bad hour"));
    if (!digits(text, 14, 2, minute) || text.size() < 17 || text[16] != ':') return Fail(bad(text, "bad minute"));
    if (!digits(text, 17, 2, second)) return Fail(bad(text, "bad second"));
    if (month < 1 || month > 12) return Fail(bad(text, "month out of range"));
    // The month has to be in range by now, since daysInMonth uses it as an index.
    if (day < 1 || static_cast<unsigned>(day) > daysInMonth(year, static_cast<unsigned>(month))) {
        return Fail(bad(text, "day out of range"));
    }
    if (hour > 23) return Fail(bad(text, "hour out of range"));
    if (minute > 59) return Fail(bad(text, "minute out of range"));
    if (second > 59) return Fail(bad(text, "second out of range"));

    // The date and clock fields take exactly 19 characters, and the checks above have proved that
    // they exist.
    size_t pos = 19;
    std::int32_t nanos = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        const size_t start = pos;
        // The weight of the next digit: ".25" adds 2 * 100000000 and 5 * 10000000, giving
        // 250000000. After nine digits it reaches 0, and further digits are skipped without
        // rounding.
        std::int32_t scale = 100000000;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            // Digits beyond nanoseconds are dropped.
            if (scale > 0) {
                nanos += (text[pos] - '0') * scale;
                scale /= 10;
            }
            ++pos;
        }
        if (pos == start) return Fail(bad(text, "empty fraction of a second"));
    }

    std::int32_t offset = 0;
    if (pos >= text.size()) return Fail(bad(text, "missing UTC offset"));
    const bool utc = text[pos] == 'Z';
    if (utc) {
        ++pos;
    } else if (text[pos] == '+' || text[pos] == '-') {
        int oh, om;
        if (!digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
            !digits(text, pos + 4, 2, om)) {
            return Fail(bad(text, "bad UTC offset"));
        }
        if (oh > 23 || om > 59) return Fail(bad(text, "UTC offset out of range"));
        // East is positive: "+05:30" gives 19800 and "-07:00" gives -25200.
        offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return Fail(bad(text, "bad UTC offset"));
    }
    if (pos != text.size()) return Fail(bad(text, "extra text after the time"));

    // The fields are local time, so the offset is subtracted to reach UTC:
    // 1970-01-01T01:00:00+01:00 is 3600 - 3600 = 0.
    const std::int64_t local = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                               hour * 3600 + minute * 60 + second;
    Time t = FromUnix(local - offset, nanos, offset);
    // FromUnix leaves this true, so it must be overwritten for "+00:00", which String prints
    // differently from "Z".
    t.m_utc = utc;
    return t;
}

std::string Time::Rfc3339() const {
    const Local l = localOf(m_unixSeconds, m_offsetSeconds);
    std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}", l.date.year, l.date.month, l.date.day,
                                  l.hour, l.minute, l.second, fraction(m_nanos));
    // Looks at the offset alone, so a time read with "+00:00" is also written with "Z".
    if (m_offsetSeconds == 0) return out + "Z";
    const int abs = m_offsetSeconds < 0 ? -m_offsetSeconds : m_offsetSeconds;
    // Splitting the absolute value keeps the sign out of hours and minutes: -19800 gives "-05:30".
    // Odd seconds of an offset are not printed.
    return out + fmt::format("{}{:02d}:{:02d}", m_offsetSeconds < 0 ? '-' : '+', abs / 3600, abs / 60 % 60);
}

std::string Time::String() const {
    const Local l = localOf(m_unixSeconds, m_offsetSeconds);
    const int abs = m_offsetSeconds < 0 ? -m_offsetSeconds : m_offsetSeconds;
    const std::string offset = fmt::format("{}{:02d}{:02d}", m_offsetSeconds < 0 ? '-' : '+', abs / 3600, abs / 60 % 60);
    return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}{} {} {}", l.date.year, l.date.month, l.date.day, l.hour,
                       l.minute, l.second, fraction(m_nanos), offset, m_utc && m_offsetSeconds == 0 ? "UTC" : offset);
}

// The offset plays no part: the zero instant counts as zero whatever offset it carries.
bool Time::IsZero() const { return m_unixSeconds == kZeroUnixSeconds && m_nanos == 0; }

}  // namespace launcher
