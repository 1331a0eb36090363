// What a download reads from a response head to resume a body that broke off: the range a 206
// answer carries, and the validator that guards the resumed request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/client.h"

namespace launcher::net {

// "bytes <first>-<last>/<total>", with "*" for a total the server does not know.
struct ContentRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::int64_t total = -1;  // -1 for "*"
};

// Reads a Content-Range value. Nothing for any other form, for a range whose last byte comes
// before its first, for a total that does not lie past the last byte, and for numbers longer
// than 19 digits (which could overflow).
std::optional<ContentRange> ParseContentRange(std::string_view text);

// What a resumed request sends in If-Range: the response's ETag when it is strong (a weak one
// may not guard a range), else its Last-Modified; empty when it has neither.
std::string ResumeValidator(const ResponseHead& head);

}  // namespace launcher::net
