/*
 * Parses, prints and orders semantic versions. Parse peels the text from its right end: build
 * metadata first, then the pre-release, and at last up to three dotted numbers. Both text parts
 * are stored without their leading '+' or '-', which String puts back. Compare splits the stored
 * pre-release again and relies on Parse having refused empty identifiers and leading zeros in
 * numeric ones.
 */
#include "core/semver.h"

#include <fmt/format.h>

#include <charconv>
#include <vector>

namespace launcher {

namespace {

// Empty text counts as no number, which is how Parse refuses "1..2" and a lone "v".
bool isDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool isIdentifierChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Empty pieces are kept, so "a..b" gives three parts and "" gives one empty part for the caller to
// refuse. The parts are views into the argument's text, which must outlive them.
std::vector<std::string_view> splitDots(std::string_view s) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        const size_t dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

Error invalid(std::string_view text, std::string_view why) {
    return Error(fmt::format("invalid semantic version {:?}: {}", std::string(text), why), ErrorCode::InvalidArgument);
}

// Checks the dot-separated identifiers of a pre-release or build part.
std::expected<void, std::string> checkIdentifiers(std::string_view part, bool numericNoLeadingZero) {
    for (std::string_view id : splitDots(part)) {
        if (id.empty()) return std::unexpected<std::string>("empty identifier");
        for (char c : id) {
            if (!isIdentifierChar(c)) {
                return std::unexpected<std::string>(fmt::format("invalid character {:?} in identifier", std::string(1, c)));
            }
        }
        // With the flag set, "0" and "01a" pass but "01" fails. Parse sets it for the pre-release
        // only, so build metadata may hold "001".
        if (numericNoLeadingZero && isDigits(id) && id.size() > 1 && id[0] == '0') {
            return std::unexpected<std::string>(fmt::format("numeric identifier {:?} has a leading zero", std::string(id)));
        }
    }
    return {};
}

int compareIdentifier(std::string_view a, std::string_view b) {
    const bool aNum = isDigits(a);
    const bool bNum = isDigits(b);
    if (aNum && bNum) {
        // Numeric identifiers have no leading zeros, so length decides before the digits do;
        // comparing as text also avoids overflow on very long numbers.
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
        const int c = a.compare(b);
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    if (aNum) return -1;  // numeric identifiers rank below alphanumeric ones
    if (bNum) return 1;
    // Plain character order, in which capitals come before small letters: "RC" ranks below "beta".
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

Result<Semver> Semver::Parse(std::string_view text) {
    if (text.empty()) return Fail(invalid(text, "empty text"));

    std::string_view rest = text;
    if (rest.front() == 'v') rest.remove_prefix(1);

    Semver v;
    // The build part must go first because it may contain dashes of its own: in "1.0.0+a-b" the
    // dash belongs to the metadata and starts no pre-release.
    if (const size_t plus = rest.find('+'); plus != std::string_view::npos) {
        const std::string_view build = rest.substr(plus + 1);
        if (auto ok = checkIdentifiers(build, false); !ok) return Fail(invalid(text, "build metadata: " + ok.error()));
        v.Metadata = std::string(build);
        rest = rest.substr(0, plus);
    }
    // Only the first dash separates; "1.0.0-x-y" has the pre-release "x-y".
    if (const size_t dash = rest.find('-'); dash != std::string_view::npos) {
        const std::string_view pre = rest.substr(dash + 1);
        if (auto ok = checkIdentifiers(pre, true); !ok) return Fail(invalid(text, "pre-release: " + ok.error()));
        v.Prerelease = std::string(pre);
        rest = rest.substr(0, dash);
    }

    const auto numbers = splitDots(rest);
    if (numbers.size() > 3) return Fail(invalid(text, "more than three version numbers"));
    std::int64_t* fields[] = {&v.Major, &v.Minor, &v.Patch};
    static constexpr const char* names[] = {"major", "minor", "patch"};
    // Fewer than three numbers are accepted: for "1.2" the loop leaves Patch as it was
    // constructed.
    for (size_t i = 0; i < numbers.size(); ++i) {
        const std::string_view n = numbers[i];
        if (!isDigits(n)) return Fail(invalid(text, fmt::format("{} version is not a number", names[i])));
        // The digit check above has already ruled out signs and stray characters, so a failure
        // here means the number does not fit in 64 signed bits.
        const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), *fields[i]);
        if (ec != std::errc() || end != n.data() + n.size()) {
            return Fail(invalid(text, fmt::format("{} version is out of range", names[i])));
        }
    }
    return v;
}

std::string Semver::String() const {
    std::string out = fmt::format("{}.{}.{}", Major, Minor, Patch);
    if (!Prerelease.empty()) out += "-" + Prerelease;
    if (!Metadata.empty()) out += "+" + Metadata;
    return out;
}

// Metadata takes no part, so versions that differ only there compare as 0.
int Semver::Compare(const Semver& other) const {
    if (Major != other.Major) return Major < other.Major ? -1 : 1;
    if (Minor != other.Minor) return Minor < other.Minor ? -1 : 1;
    if (Patch != other.Patch) return Patch < other.Patch ? -1 : 1;
    // A version without a pre-release ranks above one with it.
    if (Prerelease.empty() || other.Prerelease.empty()) {
        if (Prerelease.empty() && other.Prerelease.empty()) return 0;
        return Prerelease.empty() ? 1 : -1;
    }
    const auto a = splitDots(Prerelease);
    const auto b = splitDots(other.Prerelease);
    // The first differing pair decides: "alpha.1" ranks below "alpha.beta" because 1 is numeric.
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (int c = compareIdentifier(a[i], b[i]); c != 0) return c;
    }
    // When all shared identifiers are equal, the longer list ranks higher: "alpha" comes before
    // "alpha.1".
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

}  // namespace launcher
