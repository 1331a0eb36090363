// Deep links: URL references whose query parameter "appId" names an application, and the
// registration line that game clients send.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace launcher::instance {

// Parses the text as a URL reference and returns the first value of "appId" from its query,
// decoded as form data ("+" for a blank, percent escapes); "" when the parameter is missing.
Result<std::string> DeepLinkAppId(std::string_view link);

// Decodes one registration line: exactly one JSON object whose "appId" (exact key first, then
// the key in any letter case) is a string, null or missing. Returns the id text.
Result<std::string> RegistrationAppId(std::string_view line);

}  // namespace launcher::instance
