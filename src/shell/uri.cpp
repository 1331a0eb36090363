/*
 * Splits an address into a lower-case scheme, a lower-case host and a decoded path, or gives
 * nothing when it does not parse. SplitUri works from left to right: the scheme up to the first
 * colon, then the authority after "//", then whatever remains as the path. Separators are located
 * before escapes are decoded, so an escaped "/" or "@" cannot move a boundary.
 */
#include "shell/uri.h"

namespace launcher::shell {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int hexValue(char c) {
    if (isDigit(c)) return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Decodes %XX escapes; nothing for a broken escape or one that stands for NUL.
std::optional<std::string> decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Two characters must follow the "%": in "a%4" i is 1 and the size 3, so the escape is cut
        // short and refused.
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
        // "%2F" gives 2 * 16 + 15 = 47, which is "/". Output is not scanned again, so "%2541"
        // becomes "%41" and stays so.
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

}  // namespace

std::optional<UriParts> SplitUri(std::string_view uri) {
    for (const char c : uri) {
        // Where char is signed, bytes from 0x80 up are negative; without the cast they would be
        // refused as control characters.
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
    }
    // scheme = letter *( letter / digit / "+" / "-" / "." ) ":"
    const auto colon = uri.find(':');
    // An empty address has no colon, so the first test returns before uri[0] is read.
    if (colon == std::string_view::npos || colon == 0 || !isAlpha(uri[0])) return std::nullopt;
    UriParts parts;
    for (const char c : uri.substr(0, colon)) {
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
        parts.scheme += lower(c);
    }
    std::string_view rest = uri.substr(colon + 1);
    // The query and the fragment play no part.
    rest = rest.substr(0, rest.find_first_of("?#"));

    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const auto end = rest.find('/');
        std::string_view authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        // User information ends at the last "@" of the authority.
        if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
        std::string_view host;
        std::string_view port;
        if (authority.starts_with('[')) {
            const auto close = authority.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            // For "[::1]:8080" close is 4, so the host is "::1" and the port "8080".
            host = authority.substr(1, close - 1);
            const std::string_view after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after.front() != ':') return std::nullopt;
                port = after.substr(1);
            }
        } else {
            const auto portColon = authority.rfind(':');
            host = authority.substr(0, portColon);
            if (portColon != std::string_view::npos) port = authority.substr(portColon + 1);
        }
        // An empty port, as in "host:", passes. The digits are checked but not kept.
        for (const char c : port) {
            if (!isDigit(c)) return std::nullopt;
        }
        // Lower-casing comes after decoding, so an escaped capital such as "%41" also ends up as
        // "a".
        const auto decodedHost = decode(host);
        if (!decodedHost) return std::nullopt;
        for (const char c : *decodedHost) parts.host += lower(c);
    }
    // Without "//" all of the rest is the path: "mailto:a@b" gives "a@b" and an empty host.
    const auto path = decode(rest);
    if (!path) return std::nullopt;
    parts.path = *path;
    return parts;
}

}  // namespace launcher::shell
