// File-system helpers shared by the download and the extractor.
#pragma once

#include <sys/types.h>

#include <string>

#include "core/error.h"

namespace launcher::platform {

// Makes a folder and every missing ancestor with the given mode (the umask applies). An
// existing folder is success; an existing non-folder fails with "mkdir <path>: not a
// directory".
Result<void> MkdirAll(const std::string& path, mode_t mode);

// Writes the whole buffer, resuming after short writes and interruptions.
Result<void> WriteAll(int fd, const std::string& path, const void* data, size_t size);

}  // namespace launcher::platform
