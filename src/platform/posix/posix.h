// What the Linux backend files share with each other.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/error.h"
#include "platform/file.h"

namespace launcher::platform::posix {

FileInfo InfoFromStat(const struct stat& st);

// The names of an open folder stream, "." and ".." left out; the stream is closed.
// Fails with "readdirent <path>: <reason>".
Result<std::vector<std::string>> ReadNames(DIR* dir, const std::string& path);

}  // namespace launcher::platform::posix
