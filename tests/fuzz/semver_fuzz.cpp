// Semantic versions, read from the catalogue's release records and the launcher's own. Fields:
// two version texts. Promises: a parsed version prints to a text that parses to the same
// version; precedence is reflexive and antisymmetric, and ignores build metadata.
#include <cstddef>
#include <cstdint>

#include "core/semver.h"
#include "fuzz/fuzz_support.h"

namespace {

bool same(const launcher::Semver& a, const launcher::Semver& b) {
    return a.Major == b.Major && a.Minor == b.Minor && a.Patch == b.Patch && a.Prerelease == b.Prerelease &&
           a.Metadata == b.Metadata;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using launcher::Semver;
    launcher::fuzz::Fields fields(data, size);
    auto a = Semver::Parse(fields.Next());
    auto b = Semver::Parse(fields.Next());
    if (a) {
        FUZZ_REQUIRE(a->Major >= 0 && a->Minor >= 0 && a->Patch >= 0);
        auto again = Semver::Parse(a->String());
        FUZZ_REQUIRE(again.has_value());
        FUZZ_REQUIRE(same(*a, *again));
        FUZZ_REQUIRE(a->Compare(*a) == 0);
        Semver stripped = *a;
        stripped.Metadata.clear();
        FUZZ_REQUIRE(a->Compare(stripped) == 0);
    }
    if (a && b) {
        const int ab = a->Compare(*b);
        FUZZ_REQUIRE(ab >= -1 && ab <= 1);
        FUZZ_REQUIRE(ab == -b->Compare(*a));
    }
    return 0;
}
