// Unpacks a zip archive (stored and deflated entries) into a folder.
#pragma once

#include <string>

#include "core/context.h"
#include "core/error.h"

namespace launcher::archive {

// Extracts every entry of the archive at archivePath into destination. Names are checked and
// folders made in central-directory order; the files are then written by a small pool of
// workers (one per core, at most four, each with its own handle on the archive), the largest
// first. The failure reported, and logged, is that of the first failing entry in
// central-directory order, as if the entries had been taken one after the other: what the
// entries before it wrote stays, and entries after it may have been written or not, so a
// caller that must not keep half an archive extracts into a folder it drops on failure. No entry can
// write outside destination: names are checked, and every folder below destination is opened
// relative to its parent without following symbolic links, so a link already on disk does not
// lead out either. What was in the destination before gives way to the kind the archive puts at
// its name: a file or a link where the archive has a folder is replaced by a folder, and a
// folder where it has a file goes with its contents (the link or the name itself is removed,
// never what it leads to). Within one archive, a file and a folder of the same name still fail
// the later entry. ctx is used only for logging.
//
// Every file is written under a temporary name in its folder and then renamed over its target,
// so an existing file is never opened for writing: the destination may be a copy made of hard
// links to an installed app (platform::CopyTreeAsLinks), whose files must stay unchanged. A
// failing entry leaves its target as it was. Before the first entry, the sum of the entries'
// declared sizes is checked against the free space of the destination's file system ("not
// enough disk space: need <n> bytes, have <m> bytes"), and an entry that holds more than its
// declared size fails before the excess is written.
//
// On this platform an entry's name may use "\" as well as "/" between its elements, as it
// can where the launcher ships; a link entry becomes an ordinary file holding the entry's
// data; only the 0777 bits of an entry's mode are applied, and every file is at least readable
// by its owner; and folders the extraction makes are always usable by their owner (read implies
// search), because folder permissions carry no meaning for the launcher's applications.
Result<void> ExtractArchive(Context& ctx, const std::string& archivePath, const std::string& destination);

}  // namespace launcher::archive
