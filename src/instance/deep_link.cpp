/*
 * Extracts an application id from two kinds of text, a deep link and a game client's registration
 * line. Link parsing peels the text from the back, fragment first and then query, and checks the
 * rest before it searches the query's pairs. A bad escape outside the query fails the whole link,
 * while one inside it costs only its own pair. In both functions an empty string means that no id
 * was given, and errors are kept for text that cannot be read.
 */
#include "instance/deep_link.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.h"

namespace launcher::instance {

namespace {

// Percent-decoding; form decoding also turns "+" into a blank.
std::optional<std::string> unescape(std::string_view s, bool form, std::string& badEscape) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '%') {
            // An escape cut off by the end of the text counts as bad, just like one with a non-hex
            // digit.
            const int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
            const int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
            if (hi < 0 || lo < 0) {
                badEscape = std::string(s.substr(i, 3));
                return std::nullopt;
            }
            // "%41" gives 4 and 1, so 0x41, the letter A; the loop's own step then passes the last
            // digit.
            out += static_cast<char>(hi << 4 | lo);
            i += 2;
        } else if (c == '+' && form) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// The debug format quotes the link and escapes control characters, so a rejected link cannot break
// up the message.
Error parseError(std::string_view link, std::string_view why) {
    return Error(fmt::format("parse {:?}: {}", std::string(link), why));
}

}  // namespace

Result<std::string> DeepLinkAppId(std::string_view link) {
    // The unsigned type matters: as negative chars, UTF-8 bytes from 0x80 up would fall below 0x20
    // and be refused.
    for (unsigned char c : link) {
        if (c < 0x20 || c == 0x7f) return Fail(parseError(link, "net/url: invalid control character in URL"));
    }
    // Fragment first, then query, as a URL reference is read.
    std::string_view rest = link;
    if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
        std::string bad;
        // The decoded fragment is thrown away; only its escapes are checked.
        if (!unescape(rest.substr(hash + 1), false, bad)) {
            return Fail(parseError(link, fmt::format("invalid URL escape {:?}", bad)));
        }
        rest = rest.substr(0, hash);
    }
    std::string_view query;
    if (const size_t q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    if (!rest.empty() && rest.front() == ':') return Fail(parseError(link, "missing protocol scheme"));
    // The scheme ends at the first colon when what comes before it is a valid scheme name;
    // otherwise a colon in the first path segment makes the reference ambiguous.
    const size_t colon = rest.find(':');
    const size_t slash = rest.find('/');
    // A colon after the first slash is plain path text, so "a/b:c" passes without a scheme check.
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
        const std::string_view scheme = rest.substr(0, colon);
        bool validScheme = !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0]));
        for (char c : scheme) {
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') validScheme = false;
        }
        if (!validScheme) return Fail(parseError(link, "first path segment in URL cannot contain colon"));
    }
    std::string bad;
    if (!unescape(rest, false, bad)) return Fail(parseError(link, fmt::format("invalid URL escape {:?}", bad)));

    // Form decoding: pairs split by "&"; a pair that does not decode is skipped, as is one
    // holding a semicolon, and the first value of the name counts.
    size_t start = 0;
    // With "<=" a query that is empty or ends in "&" gets one more round with an empty pair, which
    // is skipped; start then passes the size and the loop ends.
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view pair = query.substr(start, end - start);
        start = end + 1;
        if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
        const size_t eq = pair.find('=');
        std::string badKey;
        auto key = unescape(pair.substr(0, eq), true, badKey);
        if (!key) continue;
        auto value = unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true, badKey);
        if (!value) continue;
        // Names are compared after decoding and with exact case, so "app%49d=7" matches and
        // "appid=7" does not. A bare "appId" yields an empty value.
        if (*key == "appId") return *value;
    }
    return std::string();
}

Result<std::string> RegistrationAppId(std::string_view line) {
    nlohmann::json message;
    try {
        // The parser throws on empty input and on anything after the first JSON value, which
        // enforces one message per line.
        message = nlohmann::json::parse(line);
    } catch (const nlohmann::json::exception& e) {
        return Fail(Error(e.what()));
    }
    if (message.is_null()) return std::string();
    if (!message.is_object()) {
        return Fail(Error(fmt::format("cannot read a registration from a JSON {}", message.type_name())));
    }
    const nlohmann::json* id = nullptr;
    // An exact key wins even when its value is null; the other spellings are then not tried.
    if (auto exact = message.find("appId"); exact != message.end()) {
        id = &*exact;
    } else {
        for (auto it = message.begin(); it != message.end(); ++it) {
            const std::string& key = it.key();
            // The length test comes first because std::equal reads as many characters of "appid"
            // as the key has.
            if (key.size() == 5 && std::equal(key.begin(), key.end(), "appid", [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) == b;
                })) {
                id = &*it;
                break;
            }
        }
    }
    if (id == nullptr || id->is_null()) return std::string();
    if (!id->is_string()) return Fail(Error(fmt::format("\"appId\" must be a string, not a JSON {}", id->type_name())));
    return id->get<std::string>();
}

}  // namespace launcher::instance
