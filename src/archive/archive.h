// Unpacks a zip archive (stored and deflated entries) into a folder.
#pragma once

#include <string>

#include "core/context.h"
#include "core/error.h"

namespace launcher::archive {

// Extracts every entry of the archive at archivePath into destination, in central-directory
// order, stopping at the first entry that fails; what was written before stays. No entry can
// write outside destination. ctx is used only for logging.
//
// On this platform an entry's name may use "\" as well as "/" between its elements, as it
// can where the launcher ships; a link entry becomes an ordinary file holding the entry's
// data; only the 0777 bits of an entry's mode are applied; and folders the extraction makes
// are always usable by their owner (read implies search), because folder permissions carry no
// meaning for the launcher's applications.
Result<void> ExtractArchive(Context& ctx, const std::string& archivePath, const std::string& destination);

}  // namespace launcher::archive
