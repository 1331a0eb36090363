// Instants with nanosecond precision and their UTC offset, exchanged as RFC 3339 text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace launcher {

class Time {
public:
    // The zero time, 0001-01-01T00:00:00Z.
    Time() = default;

    // unixSeconds counts from 1970-01-01T00:00:00Z; offsetSeconds is east of UTC.
    static Time FromUnix(std::int64_t unixSeconds, std::int32_t nanos = 0, std::int32_t offsetSeconds = 0);

    // RFC 3339 date-time, with or without a fraction of a second.
    static Result<Time> Parse(std::string_view text);

    // RFC 3339 with the fraction only when it is not zero (trailing zeros dropped) and "Z"
    // for a zero offset.
    std::string Rfc3339() const;

    // Log form: "2006-01-02 15:04:05.999999999 -0700 MST", with "UTC" as the zone for a time
    // read with "Z" (and the zero time), and the offset repeated otherwise ("+0000 +0000" for a
    // time read with "+00:00").
    std::string String() const;

    bool IsZero() const;
    std::int64_t UnixSeconds() const { return m_unixSeconds; }
    std::int32_t Nanos() const { return m_nanos; }
    std::int32_t OffsetSeconds() const { return m_offsetSeconds; }

    // Same instant, whatever the offsets.
    bool Equal(const Time& other) const {
        return m_unixSeconds == other.m_unixSeconds && m_nanos == other.m_nanos;
    }
    // Same instant and same offset.
    friend bool operator==(const Time&, const Time&) = default;

private:
    static constexpr std::int64_t kZeroUnixSeconds = -62135596800;  // 0001-01-01T00:00:00Z
    std::int64_t m_unixSeconds = kZeroUnixSeconds;
    std::int32_t m_nanos = 0;
    std::int32_t m_offsetSeconds = 0;
    bool m_utc = true;  // read with "Z" rather than a numeric offset
};

}  // namespace launcher
