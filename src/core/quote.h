// Outside text shown inside a message: in double quotes, with quotes, backslashes and
// control characters escaped, so that a URL or name can never break the message apart.
#pragma once

#include <string>
#include <string_view>

namespace launcher {

std::string Quote(std::string_view text);

}  // namespace launcher
