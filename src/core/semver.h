// Semantic versions of applications and of the launcher: tolerant parsing, precedence, printing.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace launcher {

struct Semver {
    std::int64_t Major = 0;
    std::int64_t Minor = 0;
    std::int64_t Patch = 0;
    std::string Prerelease;
    std::string Metadata;

    // [v]MAJOR[.MINOR[.PATCH]][-PRERELEASE][+BUILD]; a missing minor or patch counts as 0.
    static Result<Semver> Parse(std::string_view text);

    // "MAJOR.MINOR.PATCH", then "-PRERELEASE" and "+BUILD" when present.
    std::string String() const;

    // Precedence of Semantic Versioning 2.0.0: -1, 0 or 1. Build metadata is ignored.
    int Compare(const Semver& other) const;

    bool LessThan(const Semver& other) const { return Compare(other) < 0; }
    bool GreaterThan(const Semver& other) const { return Compare(other) > 0; }
    bool EqualPrecedence(const Semver& other) const { return Compare(other) == 0; }
};

}  // namespace launcher
