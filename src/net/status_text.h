// Reason phrases of the HTTP status codes, for responses that carry none (HTTP/2 has no
// reason phrase on the wire).
#pragma once

#include <string_view>

namespace launcher::net {

// The registered reason phrase of a status code, "" for an unknown code.
std::string_view StatusText(long code);

}  // namespace launcher::net
