// The parts of an address that the window looks at (scheme, host, path), split without any
// toolkit so that every window backend reads addresses the same way.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace launcher::shell {

struct UriParts {
    // Lower case, without the ":".
    std::string scheme;
    // Lower case, without user information, port or the brackets of an IPv6 literal; empty
    // when the address has no authority ("file:/x", "mailto:a@b") or an empty one ("file:///x").
    std::string host;
    // With its escapes decoded, without query and fragment; may be empty.
    std::string path;
};

// Splits an absolute address. Nothing when it is not one: no scheme, a scheme with characters
// a scheme cannot hold, an unclosed IPv6 bracket, a port that is not a number, a broken or NUL
// escape, or a space or control character anywhere.
std::optional<UriParts> SplitUri(std::string_view uri);

}  // namespace launcher::shell
