// The download folder ".tmp" beside the running executable.
#pragma once

#include <string>

#include "core/error.h"
#include "platform/system.h"

namespace launcher::app {

// The launcher folder joined with ".tmp"; the folder itself is not created here.
Result<std::string> getDownloadDir(platform::System& system);

}  // namespace launcher::app
