// The few things the HTTPS client needs to know of an address itself: its scheme, where a
// redirect's Location leads, and the address without the fragment that is never sent. The
// client resolves a Location here rather than in a backend's library, so that a redirect
// leads to the same address on every system.
#pragma once

#include <string>
#include <string_view>

namespace launcher::net {

// The scheme of an absolute address, in lower case ("https" for "HTTPS://host/"), or "" when
// the text does not begin with one (a letter, then letters, digits, "+", "-" or ".", then ":").
std::string SchemeOf(std::string_view address);

// A reference (a redirect's Location: absolute, scheme-relative "//host/path", host-relative
// "/path", relative "path", a query "?q" alone, or empty) resolved against the address it came
// from, with its "." and ".." segments taken out, by the rules browsers follow for links.
std::string ResolveReference(std::string_view base, std::string_view reference);

// The address without its fragment ("#..."), which names a place in a page and is never sent.
std::string_view WithoutFragment(std::string_view address);

}  // namespace launcher::net
