#include "net/address.h"

#include <optional>

namespace launcher::net {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The length of the scheme that begins `text` (without its ":"), or 0 when it has none.
std::size_t schemeLength(std::string_view text) {
    if (text.empty() || !isAlpha(text.front())) return 0;
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ':') return i;
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return 0;
    }
    return 0;
}

// The five parts of an address or of a reference; a part that is absent is not the same as
// one that is empty ("?" has an empty query, "" has none).
struct Parts {
    std::optional<std::string_view> scheme;
    std::optional<std::string_view> authority;
    std::string_view path;
    std::optional<std::string_view> query;
    std::optional<std::string_view> fragment;
};

Parts split(std::string_view text) {
    Parts parts;
    if (const std::size_t fragment = text.find('#'); fragment != std::string_view::npos) {
        parts.fragment = text.substr(fragment + 1);
        text = text.substr(0, fragment);
    }
    if (const std::size_t query = text.find('?'); query != std::string_view::npos) {
        parts.query = text.substr(query + 1);
        text = text.substr(0, query);
    }
    if (const std::size_t scheme = schemeLength(text); scheme > 0) {
        parts.scheme = text.substr(0, scheme);
        text = text.substr(scheme + 1);
    }
    if (text.starts_with("//")) {
        const std::size_t end = text.find('/', 2);
        parts.authority = text.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end);
    }
    parts.path = text;
    return parts;
}

// The path with its "." and ".." segments taken out, segment by segment from the left, as a
// browser does: "/a/b/../c/./d" is "/a/c/d", and ".." never climbs above the root.
std::string removeDotSegments(std::string_view input) {
    std::string output;
    while (!input.empty()) {
        if (input.starts_with("../")) {
            input.remove_prefix(3);
        } else if (input.starts_with("./")) {
            input.remove_prefix(2);
        } else if (input.starts_with("/./")) {
            input.remove_prefix(2);
        } else if (input == "/.") {
            input = "/";
        } else if (input.starts_with("/../") || input == "/..") {
            input = input.size() == 3 ? std::string_view("/") : input.substr(3);
            const std::size_t last = output.rfind('/');
            output.erase(last == std::string::npos ? 0 : last);
        } else if (input == "." || input == "..") {
            input = {};
        } else {
            // The first segment, with the "/" before it when there is one.
            const std::size_t end = input.find('/', input.front() == '/' ? 1 : 0);
            const std::size_t length = end == std::string_view::npos ? input.size() : end;
            output.append(input.substr(0, length));
            input.remove_prefix(length);
        }
    }
    return output;
}

// A relative path joined to the base's folder (its path up to the last "/").
std::string merge(const Parts& base, std::string_view path) {
    std::string joined;
    if (base.authority && base.path.empty()) {
        joined.reserve(path.size() + 1);
        joined += '/';
    } else if (const std::size_t slash = base.path.rfind('/'); slash != std::string_view::npos) {
        joined.reserve(slash + 1 + path.size());
        joined.append(base.path.substr(0, slash + 1));
    }
    joined.append(path);
    return joined;
}

}  // namespace

std::string SchemeOf(std::string_view address) {
    std::string scheme(address.substr(0, schemeLength(address)));
    for (char& c : scheme) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return scheme;
}

std::string ResolveReference(std::string_view baseText, std::string_view reference) {
    const Parts base = split(baseText);
    const Parts ref = split(reference);

    std::optional<std::string_view> scheme = base.scheme;
    std::optional<std::string_view> authority = base.authority;
    std::string path;
    std::optional<std::string_view> query = ref.query;
    if (ref.scheme) {
        scheme = ref.scheme;
        authority = ref.authority;
        path = removeDotSegments(ref.path);
    } else if (ref.authority) {
        authority = ref.authority;
        path = removeDotSegments(ref.path);
    } else if (ref.path.empty()) {
        path = base.path;
        if (!query) query = base.query;
    } else if (ref.path.starts_with('/')) {
        path = removeDotSegments(ref.path);
    } else {
        path = removeDotSegments(merge(base, ref.path));
    }

    std::string out;
    if (scheme) out.append(*scheme).append(":");
    if (authority) out.append("//").append(*authority);
    out.append(path);
    if (query) out.append("?").append(*query);
    if (ref.fragment) out.append("#").append(*ref.fragment);
    return out;
}

std::string_view WithoutFragment(std::string_view address) { return address.substr(0, address.find('#')); }

}  // namespace launcher::net
