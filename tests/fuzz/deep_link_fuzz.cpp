// Deep links, which any local program may hand the launcher, and the registration line a game
// client sends. Fields: a link, a registration line, and an application id. Promises: no crash
// on any link or line; an id carried form-encoded in a link's query comes back unchanged; an id
// carried as the "appId" string of a registration comes back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"
#include "instance/deep_link.h"

namespace {

// Form encoding: letters and digits as they are, a blank as "+", every other byte escaped.
std::string formEncode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace launcher;
    fuzz::Fields fields(data, size);
    const std::string_view link = fields.Next();
    const std::string_view line = fields.Next();
    const std::string_view id = fields.Next();

    (void)instance::DeepLinkAppId(link);
    (void)instance::RegistrationAppId(line);

    // The launcher's own link form, with other parameters around the id.
    const std::string built = "zokar://launch?first=1&appId=" + formEncode(id) + "&appId=second#top";
    auto fromLink = instance::DeepLinkAppId(built);
    FUZZ_REQUIRE(fromLink.has_value());
    FUZZ_REQUIRE(*fromLink == id);

    // A registration carries text; an id that is not UTF-8 cannot be sent as JSON.
    std::string registration;
    try {
        registration = nlohmann::json{{"appId", std::string(id)}, {"pid", 1}}.dump();
    } catch (const nlohmann::json::type_error&) {
        return 0;
    }
    auto fromLine = instance::RegistrationAppId(registration);
    FUZZ_REQUIRE(fromLine.has_value());
    FUZZ_REQUIRE(*fromLine == id);
    return 0;
}
