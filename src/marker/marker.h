// The 12-byte ".version" marker that records which version is installed in a folder.
#pragma once

#include <string_view>

#include "core/error.h"
#include "core/semver.h"

namespace launcher::marker {

// Reads the marker in the folder; a folder without one reads as 0.0.0.
Result<Semver> ReadVersion(std::string_view folder);

// Replaces the marker in an existing folder with major, minor and patch (low 32 bits each,
// little-endian). Pre-release and build metadata are not stored.
Result<void> WriteVersion(std::string_view folder, const Semver& version);

}  // namespace launcher::marker
