// A catalogue answer as the launcher takes it: the body gathered under the size cap, its
// ill-formed UTF-8 repaired, then decoded as each of the three records the launcher asks for.
// Promises: the cap holds whatever the chunks; the repair yields UTF-8 that a strict encoder
// accepts, leaves well-formed text alone and is idempotent; what decodes encodes to a text
// that decodes to the same record.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "catalogue/client.h"
#include "catalogue/utf8.h"
#include "fuzz/fuzz_support.h"
#include "model/model.h"
#include "net/client.h"

namespace {

using namespace launcher;

bool strictUtf8(const std::string& text) {
    try {
        (void)nlohmann::json(text).dump();
        return true;
    } catch (const nlohmann::json::type_error&) {
        return false;
    }
}

template <class WrapperT>
void decodeAndRoundTrip(const std::string& text) {
    auto decoded = model::Decode<WrapperT>(text);
    if (!decoded) return;
    const std::string encoded = model::Encode(*decoded);
    auto again = model::Decode<WrapperT>(encoded);
    FUZZ_REQUIRE(again.has_value());
    FUZZ_REQUIRE(model::Encode(*again) == encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The first byte sets the chunk size, the second the cap (255: the launcher's own).
    const std::size_t chunk = data[0] % 64 + 1;
    const std::uint64_t cap = data[1] == 255 ? catalogue::MaxResponseSize : std::uint64_t{data[1]} * 7;
    const std::span<const std::byte> body(reinterpret_cast<const std::byte*>(data + 2), size - 2);

    std::string gathered;
    net::MemorySink sink(gathered, cap);
    net::ResponseHead head;
    head.status = 200;
    // Every other input declares its length, as most servers do.
    if (data[0] & 0x80) head.contentLength = static_cast<std::int64_t>(body.size());
    bool refused = !sink.Begin(head).has_value();
    for (std::size_t at = 0; !refused && at < body.size(); at += chunk) {
        refused = !sink.Write(body.subspan(at, std::min(chunk, body.size() - at))).has_value();
    }
    FUZZ_REQUIRE(gathered.size() <= cap);
    FUZZ_REQUIRE(refused == (body.size() > cap));
    FUZZ_REQUIRE(std::equal(gathered.begin(), gathered.end(), reinterpret_cast<const char*>(body.data())));
    if (refused) return 0;

    const std::string repaired = catalogue::ReplaceIllFormedUtf8(gathered);
    FUZZ_REQUIRE(strictUtf8(repaired));
    FUZZ_REQUIRE(catalogue::ReplaceIllFormedUtf8(repaired) == repaired);
    if (strictUtf8(gathered)) FUZZ_REQUIRE(repaired == gathered);

    decodeAndRoundTrip<model::LauncherV2Wrapper>(repaired);
    decodeAndRoundTrip<model::AppV2ListWrapper>(repaired);
    decodeAndRoundTrip<model::AppV2Wrapper>(repaired);
    return 0;
}
