// 16-byte identifiers of catalogue records, with every text form the catalogue may send.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace launcher {

class Uuid {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    constexpr Uuid() = default;
    constexpr explicit Uuid(const Bytes& bytes) : m_bytes(bytes) {}

    // Accepts the canonical 36-character form, the 32 bare digits, either in braces, and
    // either behind "urn:uuid:", in any letter case.
    static Result<Uuid> Parse(std::string_view text);

    // Canonical lower-case text: 8-4-4-4-12 hexadecimal digits joined by hyphens.
    std::string String() const;

    bool IsNil() const;
    const Bytes& GetBytes() const { return m_bytes; }

    friend bool operator==(const Uuid&, const Uuid&) = default;
    friend auto operator<=>(const Uuid&, const Uuid&) = default;

private:
    Bytes m_bytes{};
};

inline constexpr Uuid NilUuid{};

}  // namespace launcher
