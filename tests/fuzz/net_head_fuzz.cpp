// What the network client reads of a response head, driven without a socket: where a
// redirect's Location leads, and the Content-Range and validators of a resumed download.
// Fields: a base address, a Location, a Content-Range, an ETag and a Last-Modified.
// Promises: no crash; a redirect keeps the scheme it names or, when relative, the scheme of the
// address it came from; from a base without dot segments, resolving a result again changes
// nothing; a range that reads prints to one that reads the same, its last byte not before its
// first and its total past its last; the validator is the strong ETag, else Last-Modified.
#include <cstddef>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "fuzz/fuzz_support.h"
#include "net/address.h"
#include "net/resume.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace launcher;
    fuzz::Fields fields(data, size);
    const std::string base(fields.Next());
    const std::string location(fields.Next());
    const std::string_view contentRange = fields.Next();
    net::ResponseHead head;
    head.etag = fields.Next();
    head.lastModified = fields.Next();

    const std::string resolved = net::ResolveReference(base, location);
    const std::string named = net::SchemeOf(location);
    if (!named.empty()) {
        FUZZ_REQUIRE(net::SchemeOf(resolved) == named);
    } else if (const std::string from = net::SchemeOf(base); !from.empty()) {
        FUZZ_REQUIRE(net::SchemeOf(resolved) == from);
    }
    if (resolved.starts_with("https://")) {
        FUZZ_REQUIRE(net::ResolveReference(resolved, "") == net::WithoutFragment(resolved));
    }
    // An address resolved against itself has its "." and ".." segments taken out; from such a
    // base, every redirect leads to an address that resolves to itself again.
    if (net::SchemeOf(base) == "https") {
        const std::string normal = net::ResolveReference(base, base);
        FUZZ_REQUIRE(net::ResolveReference(normal, normal) == normal);
        const std::string next = net::ResolveReference(normal, location);
        if (net::SchemeOf(next) == "https") FUZZ_REQUIRE(net::ResolveReference(normal, next) == next);
    }

    if (const auto range = net::ParseContentRange(contentRange)) {
        FUZZ_REQUIRE(range->first <= range->last);
        FUZZ_REQUIRE(range->total == -1 || static_cast<std::uint64_t>(range->total) > range->last);
        const std::string printed =
            range->total < 0 ? fmt::format("bytes {}-{}/*", range->first, range->last)
                             : fmt::format("bytes {}-{}/{}", range->first, range->last, range->total);
        const auto again = net::ParseContentRange(printed);
        FUZZ_REQUIRE(again.has_value());
        FUZZ_REQUIRE(again->first == range->first && again->last == range->last && again->total == range->total);
    }

    const std::string validator = net::ResumeValidator(head);
    if (!head.etag.empty() && !head.etag.starts_with("W/")) {
        FUZZ_REQUIRE(validator == head.etag);
    } else {
        FUZZ_REQUIRE(validator == head.lastModified);
    }
    return 0;
}
