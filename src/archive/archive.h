// Unpacks a zip archive (stored and deflated entries) into a folder.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace launcher::archive {

struct StreamedEntries;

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
//
// `streamed`, when given, is what a StreamedExtraction wrote of the same archive while it
// arrived. The central directory stays the authority: a file entry is taken from there only
// when the local header at its position gave the same name, and its data the size and CRC-32
// that the directory lists; it then gets the directory's mode. Every other entry is extracted
// from the archive as without it. When the destination is empty (a first install), the
// streamed tree becomes the destination with one rename: what the directory does not confirm
// is removed from it first, and the folders the stream made get the permissions the extraction
// would have made them with. Otherwise each confirmed file is moved into place.
Result<void> ExtractArchive(Context& ctx, const std::string& archivePath, const std::string& destination,
                            const StreamedEntries* streamed = nullptr);

// One file entry written from its local header while the archive was still arriving: its name
// as the header spells it (UTF-8), the bytes its data held and their CRC-32. Its file is in the
// scratch folder at the place the name gives it below the destination.
struct StreamedFile {
    std::string name;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
};

// What a streamed extraction leaves: its scratch folder, by the position of each local header
// in the archive (0 the first) the file entry written from it (nothing for a folder, a link, a
// name that would leave the folder, or an entry it could not take whole), and the folders it
// made, as paths below the scratch folder, each after its parent.
struct StreamedEntries {
    std::string folder;
    std::vector<std::optional<StreamedFile>> entries;
    std::vector<std::string> folders;
};

// Follows an archive while another thread writes it (a download): each file entry is read from
// its local header as its bytes arrive (libarchive's streaming zip reader, which inflates and
// checks each entry's CRC-32) and written into the scratch folder at the place its name gives
// it, as the extraction would place it (a name that would leave the folder, or whose place is
// taken, is not streamed), on a thread of its own, until the file is complete. A damaged entry,
// or anything else the reader cannot follow, ends the streaming there: what it wrote until then is kept, and ExtractArchive takes
// everything else from the complete file. A file that starts over drops what was streamed and
// is followed again from its start. It reads what the writer has told it of and never waits
// for anything else; the writer never waits for it.
class StreamedExtraction {
public:
    // The scratch folder is made anew (what it held is removed first); it is the caller's to
    // remove, unless ExtractArchive makes it the destination.
    StreamedExtraction(std::string archivePath, std::string scratch);
    // Stops following (as Abandon) when Finish has not been called.
    ~StreamedExtraction();
    StreamedExtraction(const StreamedExtraction&) = delete;
    StreamedExtraction& operator=(const StreamedExtraction&) = delete;

    // The writer's side: the file now holds `size` bytes; the file starts over, empty.
    void Grew(std::uint64_t size);
    void Restarted();

    // Waits until the reader has taken every byte it was told of, or cannot go on until the file
    // changes: for a caller that wants all it can stream written before Finish.
    void Settle();

    // The file is complete: the entry under way is read to its end, and what was written is
    // returned; the entries not yet begun are left to ExtractArchive, whose workers take them
    // from the whole file faster than one stream can. The reason the streaming stopped early, if
    // it did, is logged to ctx.
    StreamedEntries Finish(Context& ctx);
    // No more bytes come and nothing of them is wanted: stops at once.
    void Abandon();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace launcher::archive
