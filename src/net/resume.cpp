/*
 * Reads the range of a partial answer and picks the validator for a resumed request. Parsing is
 * strict: a malformed part voids the whole range, so a caller never gets a half-read one.
 */
#include "net/resume.h"

namespace launcher::net {

namespace {

// A run of 1 to 19 decimal digits, which always fits 64 bits.
bool readNumber(std::string_view digits, std::uint64_t& out) {
    if (digits.empty() || digits.size() > 19) return false;
    // On failure out may hold the digits read so far, so it counts only when the result is true.
    out = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        out = out * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
}

}  // namespace

std::optional<ContentRange> ParseContentRange(std::string_view text) {
    constexpr std::string_view unit = "bytes ";
    if (!text.starts_with(unit)) return std::nullopt;
    text.remove_prefix(unit.size());
    const std::size_t dash = text.find('-');
    const std::size_t slash = text.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
    ContentRange range;
    // In "100-199/500" the dash is at 3 and the slash at 7, so last is the 3 characters from 4,
    // "199".
    if (!readNumber(text.substr(0, dash), range.first) ||
        !readNumber(text.substr(dash + 1, slash - dash - 1), range.last) || range.last < range.first) {
        return std::nullopt;
    }
    const std::string_view totalText = text.substr(slash + 1);
    if (totalText == "*") return range;
    std::uint64_t total = 0;
    // 19 digits stay below 2^63, so the total fits its signed field.
    if (!readNumber(totalText, total) || total <= range.last) return std::nullopt;
    range.total = static_cast<std::int64_t>(total);
    return range;
}

std::string ResumeValidator(const ResponseHead& head) {
    return !head.etag.empty() && !head.etag.starts_with("W/") ? head.etag : head.lastModified;
}

}  // namespace launcher::net
