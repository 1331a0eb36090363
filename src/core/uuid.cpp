/*
 * Reads several text forms of a UUID into sixteen bytes, in text order, and prints them in one
 * canonical form. Parse strips a wrapper, lets the remaining length choose between hyphenated and
 * bare digits, then packs the digits in pairs.
 */
#include "core/uuid.h"

#include "core/text.h"

#include <fmt/format.h>

namespace launcher {

Result<Uuid> Uuid::Parse(std::string_view text) {
    std::string_view body = text;
    // At most one wrapper is removed: braces behind the prefix stay in body and fail the length
    // test.
    if (StartsWithNoCase(body, "urn:uuid:")) {
        body.remove_prefix(9);
    } else if (!body.empty() && body.front() == '{') {
        if (body.size() < 2 || body.back() != '}') {
            return Fail(fmt::format("invalid UUID {:?}: missing closing brace", std::string(text)),
                        ErrorCode::InvalidArgument);
        }
        body = body.substr(1, body.size() - 2);
    }

    const bool hyphenated = body.size() == 36;
    if (body.size() != 32 && !hyphenated) {
        // Reports the length of the whole input, wrapper included.
        return Fail(fmt::format("invalid UUID length: {}", text.size()), ErrorCode::InvalidArgument);
    }

    Bytes bytes{};
    size_t digit = 0;
    for (size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        // Hyphens are required at these places; elsewhere they fail as non-hexadecimal characters.
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (c != '-') {
                return Fail(fmt::format("invalid UUID format: expected '-' at position {}", i),
                            ErrorCode::InvalidArgument);
            }
            continue;
        }
        const int v = HexValue(c);
        if (v < 0) {
            return Fail(fmt::format("invalid UUID format: {:?} is not a hexadecimal digit", std::string(1, c)),
                        ErrorCode::InvalidArgument);
        }
        // The first digit of a pair fills the high half: "a7" gives 0xa0, then 0xa7. Both forms
        // leave 32 digits, so the index ends at 15.
        bytes[digit / 2] = static_cast<std::uint8_t>(bytes[digit / 2] | (digit % 2 == 0 ? v << 4 : v));
        ++digit;
    }
    return Uuid(bytes);
}

std::string Uuid::String() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < m_bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += digits[m_bytes[i] >> 4];
        out += digits[m_bytes[i] & 0x0f];
    }
    return out;
}

bool Uuid::IsNil() const {
    for (auto b : m_bytes) {
        if (b != 0) return false;
    }
    return true;
}

}  // namespace launcher
