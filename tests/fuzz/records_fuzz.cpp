// The record decoder: whatever the catalogue sends must decode by the rules or fail with a
// message, never crash (the sanitizers watch for that). A document that
// decodes must also survive writing and reading again unchanged, and every message must be
// text that the page can receive as JSON.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>

#include "model/model.h"

namespace {

using namespace launcher::model;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "records_fuzz: %s\n", what);
    std::abort();
}

void checkMessage(const launcher::Error& error) {
    if (error.Message().empty()) fail("an error without a message");
    try {
        (void)nlohmann::json(error.Message()).dump();
    } catch (const nlohmann::json::exception&) {
        fail("an error message that is not valid UTF-8");
    }
}

// An empty application list is written by leaving "data" out, which reads back as no list.
template <class T>
T normalised(T value) {
    if constexpr (std::is_same_v<T, AppV2ListWrapper>) {
        if (value.Payload && value.Payload->empty()) value.Payload.reset();
    }
    return value;
}

template <class T>
void roundTrip(std::string_view data, bool print) {
    auto decoded = Decode<T>(data);
    if (!decoded) {
        checkMessage(decoded.error());
        return;
    }
    const std::string written = Encode(*decoded);
    auto again = Decode<T>(written);
    if (!again) fail("written JSON does not decode");
    if (normalised(*again) != normalised(*decoded)) fail("written JSON decodes to another value");
    if (Encode(*again) != written) fail("writing is not stable");
    auto fromTree = FromJson<T>(ToJson(*decoded));
    if (!fromTree || normalised(*fromTree) != normalised(*decoded)) fail("the nlohmann tree decodes to another value");
    if constexpr (requires { decoded->Payload.String(); }) {
        if (print) (void)decoded->Payload.String();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::string_view data(reinterpret_cast<const char*>(bytes), size);
    roundTrip<LauncherV2Wrapper>(data, true);
    roundTrip<AppV2Wrapper>(data, true);
    roundTrip<AppV2ListWrapper>(data, false);
    roundTrip<ReleaseV2>(data, false);
    roundTrip<Status>(data, false);
    if (auto release = Decode<ReleaseV2>(data)) (void)release->String();
    if (auto user = Decode<User>(data)) (void)user->String();
    return 0;
}
