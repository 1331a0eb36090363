#include "archive/archive.h"

#include <libdeflate.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/path.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "platform/process.h"

namespace launcher::archive {

namespace {

// Each worker's read buffer: large enough that a big entry costs few writes, small enough that
// memory stays flat however large the entries are.
constexpr size_t kChunkSize = 256 * 1024;
using Buffer = std::array<char, kChunkSize>;
// The most workers one extraction uses, each with its own handle on the archive.
constexpr unsigned kMaxWorkers = 4;
// Files of at least this size have their writeback started as soon as they are written.
constexpr zip_uint64_t kWritebackSize = 256 * 1024;
// Entries of at least this size are handed out first, largest first; smaller ones in runs of
// this many.
constexpr zip_uint64_t kLargeEntry = 1024 * 1024;
constexpr size_t kSmallRun = 64;

// A deflated entry of at most this size, packed and unpacked, is inflated in one call into
// buffers its worker keeps from one entry to the next; a larger one is streamed. A whole-buffer
// inflate and checksum take about half the time of the streamed ones, most files an
// application ships are well below the limit, and the limit keeps what a worker holds at most
// twice this, whatever the archive's entries are.
constexpr zip_uint64_t kWholeEntryLimit = 8 * 1024 * 1024;

// Systems of the version-made-by field whose external attributes the extractor understands.
// Archivers on Windows record 10 (the zip format's number for Windows NTFS) as often as 0 or 11;
// all of them carry DOS attributes.
constexpr zip_uint8_t kSystemFat = 0;
constexpr zip_uint8_t kSystemUnix = 3;
constexpr zip_uint8_t kSystemWindows = 10;
constexpr zip_uint8_t kSystemNtfs = 11;
constexpr zip_uint8_t kSystemVfat = 14;
constexpr zip_uint8_t kSystemMacOs = 19;

constexpr zip_uint32_t kDosReadOnly = 0x01;
constexpr zip_uint32_t kDosDirectory = 0x10;

// The one place where libzip's errors become launcher errors. Failures of the operating system
// keep their errno, so a missing archive is recognisable as such.
Error fromZipError(const zip_error_t* source, const std::string& archivePath) {
    // libzip's accessors take a mutable pointer although they only read.
    auto* err = const_cast<zip_error_t*>(source);
    const int code = zip_error_code_zip(err);
    const int sys = zip_error_code_system(err);
    if (code == ZIP_ER_NOENT) return SystemError("open", archivePath, ENOENT);
    if (zip_error_system_type(err) == ZIP_ET_SYS && sys != 0) {
        switch (code) {
            case ZIP_ER_OPEN: return SystemError("open", archivePath, sys);
            case ZIP_ER_READ: return SystemError("read", archivePath, sys);
            case ZIP_ER_SEEK: return SystemError("seek", archivePath, sys);
            default: break;
        }
    }
    return Error(zip_error_strerror(err));
}

Error fromZipCode(int code, const std::string& archivePath) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    Error converted = fromZipError(&err, archivePath);
    zip_error_fini(&err);
    return converted;
}

constexpr unsigned kTypeMask = 0170000;
constexpr unsigned kTypeDirectory = 0040000;

struct EntryKind {
    bool directory = false;
    unsigned permissions = 0;
};

// Derives the directory flag and the permission bits from the system that made the entry.
// Only the 0777 bits count: set-user-id, set-group-id and sticky bits are never applied, and an
// entry of any other Unix type (a link, a device) is an ordinary file.
EntryKind entryKind(zip_t* archive, zip_uint64_t index, const char* name) {
    EntryKind kind;
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) == 0) {
        switch (system) {
            case kSystemUnix:
            case kSystemMacOs: {
                // The high half holds the Unix mode: its type bits and its permission bits.
                const unsigned mode = attributes >> 16;
                kind.directory = (mode & kTypeMask) == kTypeDirectory;
                kind.permissions = mode & 0777;
                break;
            }
            case kSystemFat:
            case kSystemWindows:
            case kSystemNtfs:
            case kSystemVfat:
                if (attributes & kDosDirectory) {
                    kind.directory = true;
                    kind.permissions = 0777;
                } else {
                    kind.permissions = 0666;
                }
                if (attributes & kDosReadOnly) kind.permissions &= ~0222u;
                break;
            default: break;
        }
    }
    const std::string_view n(name);
    if (!n.empty() && n.back() == '/') kind.directory = true;
    return kind;
}

// Folder permissions mean nothing where the launcher ships, so a folder made here must never
// stop the extraction or the later removal of the app: the owner always has full access, and
// whoever may read a folder may also search it.
unsigned folderMode(unsigned permissions) {
    return permissions | ((permissions & 0444) >> 2) | 0700;
}

// Every file can be read by its owner, whatever the entry says (entries from unknown systems
// carry no bits at all): the launcher must be able to check and start what it installed. Write
// bits stay as the entry gives them; a read-only file is replaced, never written into.
unsigned fileMode(unsigned permissions) { return (permissions & 0777) | 0400; }

// The prefix of the temporary name an entry's data is written under before it takes its place.
constexpr std::string_view kTempPrefix = ".extract-";

class EntryStream {
public:
    EntryStream(Context& ctx, zip_file_t* file, const std::string& archivePath)
        : m_ctx(ctx), m_file(file), m_archivePath(archivePath) {}
    ~EntryStream() {
        // libzip's close repeats the last read error of the stream; that one has been
        // reported already and is no failure to close.
        if (const int code = zip_fclose(m_file); code != 0 && !m_readFailed) {
            m_ctx.Log(LogLevel::Error,
                      "failed to close archive file: " + fromZipCode(code, m_archivePath).Message());
        }
    }
    EntryStream(const EntryStream&) = delete;
    EntryStream& operator=(const EntryStream&) = delete;

    zip_file_t* Get() const { return m_file; }
    void MarkReadFailed() { m_readFailed = true; }

private:
    Context& m_ctx;
    zip_file_t* m_file;
    bool m_readFailed = false;
    const std::string& m_archivePath;
};

// What one worker keeps from one entry to the next: the streaming buffer, and for entries
// inflated whole the packed and unpacked data and the inflater. The whole-entry buffers grow to
// the largest entry taken that way, never beyond kWholeEntryLimit.
class Scratch {
public:
    Scratch() : m_chunk(std::make_unique<Buffer>()), m_inflater(libdeflate_alloc_decompressor()) {}
    ~Scratch() {
        if (m_inflater != nullptr) libdeflate_free_decompressor(m_inflater);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    Buffer& Chunk() { return *m_chunk; }
    // Null when the inflater could not be allocated; every entry is then streamed.
    libdeflate_decompressor* Inflater() const { return m_inflater; }
    unsigned char* Packed(size_t size) { return grow(m_packed, m_packedSize, size); }
    unsigned char* Unpacked(size_t size) { return grow(m_unpacked, m_unpackedSize, size); }

private:
    static unsigned char* grow(std::unique_ptr<unsigned char[]>& buffer, size_t& capacity, size_t size) {
        // At least one byte, so that an empty entry still has somewhere to point.
        size = std::max<size_t>(size, 1);
        if (size > capacity) {
            buffer.reset();
            buffer = std::make_unique_for_overwrite<unsigned char[]>(size);
            capacity = size;
        }
        return buffer.get();
    }

    std::unique_ptr<Buffer> m_chunk;
    libdeflate_decompressor* m_inflater;
    std::unique_ptr<unsigned char[]> m_packed;
    size_t m_packedSize = 0;
    std::unique_ptr<unsigned char[]> m_unpacked;
    size_t m_unpackedSize = 0;
};

// The new file an entry is written to before it is renamed over its target. Until Commit it is
// closed and removed on every way out, so a failed entry leaves the target as it was.
class StagedFile {
public:
    StagedFile(Context& ctx, const platform::Folder& folder, platform::TempFile temp)
        : m_ctx(ctx), m_folder(folder), m_temp(std::move(temp)) {}
    ~StagedFile() {
        if (m_done) return;
        // The data is thrown away, so a failure to close it does not matter.
        (void)m_temp.file.Close();
        if (auto removed = m_folder.RemoveChild(m_temp.name); !removed) {
            m_ctx.Log(LogLevel::Error, "failed to remove temporary file: " + removed.error().Message());
        }
    }
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    platform::File& File() { return m_temp.file; }

    // Closes the file and puts it in place of the target; a file or a symbolic link at the
    // target is replaced (the link itself, never what it points to). A large file's writeback
    // starts at once, so that the flush that ends an install overlaps with the extraction
    // instead of following it.
    Result<void> Commit(const std::string& target, zip_uint64_t size) {
        if (size >= kWritebackSize) m_temp.file.StartWriteback();
        if (auto closed = m_temp.file.Close(); !closed) {
            // The file may miss data that the disk did not take, so it must not replace anything.
            return LogAndWrap(m_ctx, "failed to close file: ", closed.error());
        }
        if (auto renamed = m_folder.RenameChild(m_temp.name, path::Base(target)); !renamed) {
            return LogAndWrap(m_ctx, "failed to write file: ", renamed.error());
        }
        m_done = true;
        return {};
    }

private:
    Context& m_ctx;
    const platform::Folder& m_folder;
    platform::TempFile m_temp;
    bool m_done = false;
};

// Walks from the destination down an entry's folders, opening each one relative to the one
// before and making it where it is missing; a symbolic link on the way is never followed, so no
// folder outside the destination is ever reached. A walk that replaces (the first pass, before
// any file of the archive is written) puts a new folder in the place of a file or a link that
// was there before the extraction: the archive says a folder stands there now. The file or the
// link itself is removed, never what it leads to, and a file that shares its data with an
// installed copy through a hard link only loses this name. Any other walk refuses them.
class FolderWalk {
public:
    FolderWalk(const platform::Folder& root, bool replace) : m_current(&root), m_replace(replace) {}

    Result<void> Enter(std::string_view name, unsigned permissions) {
        auto child = m_current->OpenOrMakeChild(name, permissions);
        if (!child && m_replace) {
            if (auto info = m_current->ChildInfo(name); info && info->kind != platform::FileKind::Folder) {
                if (auto removed = m_current->RemoveChild(name); !removed) return Fail(std::move(removed.error()));
                child = m_current->OpenOrMakeChild(name, permissions);
            }
        }
        if (!child) return Fail(std::move(child.error()));
        m_owned = std::move(*child);
        m_current = &*m_owned;
        return {};
    }
    // The folder walked to, when it is not the root.
    std::optional<platform::Folder> Take() { return std::move(m_owned); }

private:
    const platform::Folder* m_current;
    bool m_replace;
    std::optional<platform::Folder> m_owned;
};

// The path elements of a target below the destination; the target has passed the containment
// check and is clean, so none of them is empty, "." or "..".
std::vector<std::string_view> elementsBelow(const std::string& destination, const std::string& target) {
    std::string prefix = path::Clean(destination);
    if (prefix.back() != path::Separator) prefix += path::Separator;
    std::vector<std::string_view> elements;
    std::string_view rest = std::string_view(target).substr(prefix.size());
    while (!rest.empty()) {
        const size_t slash = rest.find(path::Separator);
        elements.push_back(rest.substr(0, slash));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return elements;
}

// The uncompressed size the central directory gives for the entry, when it gives one.
std::optional<zip_uint64_t> declaredSize(zip_t* archive, zip_uint64_t index) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, index, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) return std::nullopt;
    return st.size;
}

// What the first pass learns of an entry, in central-directory order: where it goes and with
// which permissions. Folders are made in that pass; files are written by the workers.
struct EntryPlan {
    std::string target;
    std::vector<std::string> elements;  // below the destination
    std::string relative;               // the same elements joined, as a path below the destination
    EntryKind kind;
};

// The folder that holds the last file target walked to, kept open: the files of one folder
// mostly follow each other, and a walk from the root costs two system calls per level.
class ParentCache {
public:
    // `replace` as for FolderWalk: only the first pass replaces what stands in a folder's place.
    ParentCache(const platform::Folder& root, bool replace) : m_root(root), m_replace(replace) {}

    // The folder of the file entry's target, walked to from the root (and made where missing,
    // with the entry's folder permissions) unless it is the folder of the previous call.
    Result<const platform::Folder*> ParentOf(const EntryPlan& plan) {
        const size_t levels = plan.elements.size() - 1;
        const size_t lastSeparator = plan.relative.rfind(path::Separator);
        std::string key = lastSeparator == std::string::npos ? std::string() : plan.relative.substr(0, lastSeparator);
        if (m_valid && key == m_key) return m_folder ? &*m_folder : &m_root;
        m_valid = false;
        FolderWalk walk(m_root, m_replace);
        for (size_t i = 0; i < levels; ++i) {
            if (auto entered = walk.Enter(plan.elements[i], folderMode(plan.kind.permissions)); !entered) {
                return Fail(std::move(entered.error()));
            }
        }
        m_folder = walk.Take();
        m_key = std::move(key);
        m_valid = true;
        return m_folder ? &*m_folder : &m_root;
    }

private:
    const platform::Folder& m_root;
    bool m_replace;
    std::string m_key;
    std::optional<platform::Folder> m_folder;
    bool m_valid = false;
};

// What the entries of the archive put where, as paths below the destination. A name where an
// earlier entry puts a file cannot become a folder: a later entry that needs a folder of that
// name fails as it would if the earlier file had been written first. A folder that an entry
// needs is the archive's own too: a later file entry of that name fails at its open. Anything
// else already in the destination gives way to what the archive puts there.
class PlannedFiles {
public:
    void Add(const std::string& relative) { m_files.insert(relative); }
    bool Has(const std::string& relative) const { return m_files.count(relative) != 0; }
    void AddFolder(const std::string& relative) { m_folders.insert(relative); }
    bool HasFolder(const std::string& relative) const { return m_folders.count(relative) != 0; }

private:
    std::set<std::string> m_files;
    std::set<std::string> m_folders;
};

// Reads an entry's name and kind, checks that it stays inside the destination and makes its
// folders (relative to the root handle, never following a link), in archive order so that the
// first entry to need a folder gives it its permissions.
Result<EntryPlan> planEntry(Context& ctx, zip_t* archive, zip_uint64_t index, const std::string& archivePath,
                            const std::string& destination, const platform::Folder& root, PlannedFiles& files,
                            ParentCache& parents) {
    const char* rawName = zip_get_name(archive, index, 0);
    if (rawName == nullptr) {
        return LogAndWrap(ctx, "failed to open file in archive: ", fromZipError(zip_get_error(archive), archivePath));
    }
    EntryPlan plan;
    plan.kind = entryKind(archive, index, rawName);

    // Archives made where "\" separates path elements use it in their names; it must separate
    // here too, or a name like "..\x" would be let through by the check below and mean
    // something else on the platform the launcher ships for.
    std::string name(rawName);
    std::replace(name.begin(), name.end(), '\\', '/');

    plan.target = path::Join({destination, name});
    if (!path::IsWithin(destination, plan.target)) {
        std::string message = "illegal file path: " + plan.target;
        ctx.Log(LogLevel::Error, message);
        return Fail(std::move(message));
    }
    for (std::string_view element : elementsBelow(destination, plan.target)) plan.elements.emplace_back(element);

    const size_t folders = plan.kind.directory ? plan.elements.size() : plan.elements.size() - 1;
    for (size_t i = 0; i < plan.elements.size(); ++i) {
        if (i > 0) plan.relative += path::Separator;
        plan.relative += plan.elements[i];
        if (i < folders && files.Has(plan.relative)) {
            return LogAndWrap(ctx, "failed to create directory: ",
                              SystemError("mkdir", path::Join({destination, plan.relative}), ENOTDIR));
        }
    }
    // The folders of this entry, as paths below the destination (each one a prefix of relative).
    auto addFolders = [&] {
        std::string_view relative = plan.relative;
        for (size_t i = 0, at = 0; i < folders; ++i) {
            at += plan.elements[i].size();
            files.AddFolder(std::string(relative.substr(0, at)));
            ++at;  // the separator
        }
    };
    if (!plan.kind.directory) {
        auto parent = parents.ParentOf(plan);
        if (!parent) return LogAndWrap(ctx, "failed to create directory: ", parent.error());
        addFolders();
        // A folder that was there before the extraction, where the archive now has a file, goes
        // with everything in it (names only: no file under it is opened or followed).
        const std::string& name = plan.elements.back();
        if (!files.HasFolder(plan.relative)) {
            if (auto info = (*parent)->ChildInfo(name); info && info->kind == platform::FileKind::Folder) {
                if (auto removed = platform::RemoveTree((*parent)->ChildPath(name)); !removed) {
                    return LogAndWrap(ctx, "failed to open file: ", removed.error());
                }
            }
        }
        return plan;
    }
    FolderWalk walk(root, true);
    for (size_t i = 0; i < folders; ++i) {
        if (auto entered = walk.Enter(plan.elements[i], folderMode(plan.kind.permissions)); !entered) {
            return LogAndWrap(ctx, "failed to create directory: ", entered.error());
        }
    }
    addFolders();
    return plan;
}

// Opens the entry's data; an entry that cannot be read at all (an unsupported method, say)
// fails here.
Result<std::unique_ptr<EntryStream>> openEntry(Context& ctx, zip_t* archive, zip_uint64_t index,
                                               const std::string& archivePath) {
    zip_file_t* stream = zip_fopen_index(archive, index, 0);
    if (stream == nullptr) {
        return LogAndWrap(ctx, "failed to open file in archive: ", fromZipError(zip_get_error(archive), archivePath));
    }
    return std::make_unique<EntryStream>(ctx, stream, archivePath);
}

// Whether the entry may be inflated whole: a deflated, unencrypted entry whose sizes and
// checksum the central directory gives, packed and unpacked within kWholeEntryLimit. Stored
// entries are streamed: libzip checks their checksum itself even when asked for the raw data.
bool inflatesWhole(const zip_stat_t& st) {
    constexpr zip_uint64_t needed =
        ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
    return (st.valid & needed) == needed && st.comp_method == ZIP_CM_DEFLATE && st.encryption_method == ZIP_EM_NONE &&
           st.size <= kWholeEntryLimit && st.comp_size <= kWholeEntryLimit;
}

// Opens the entry's deflated data as it lies in the archive, or returns null; the caller then
// opens the entry as a stream, which reports any failure as the launcher always has.
std::unique_ptr<EntryStream> openPacked(Context& ctx, zip_t* archive, zip_uint64_t index,
                                        const std::string& archivePath) {
    zip_file_t* packed = zip_fopen_index(archive, index, ZIP_FL_COMPRESSED);
    if (packed == nullptr) return nullptr;
    return std::make_unique<EntryStream>(ctx, packed, archivePath);
}

// Reads the entry's deflated data and inflates it in one call. When the entry holds exactly
// its declared size and matches its checksum, returns its data, in the scratch's unpacked
// buffer. Returns null on any fault (damaged or short data, more than declared, a wrong
// checksum, a failed read): the caller then takes the entry again as a stream, so that the
// fault is found and reported exactly as for an entry too large for this path; nothing of the
// entry has been written by then, and a failing entry is rare enough that reading it twice
// costs nothing worth saving.
const unsigned char* inflateWhole(EntryStream& packed, const zip_stat_t& st, Scratch& scratch) {
    const auto packedSize = static_cast<size_t>(st.comp_size);
    const auto size = static_cast<size_t>(st.size);
    unsigned char* in = scratch.Packed(packedSize);
    const zip_int64_t n = zip_fread(packed.Get(), in, packedSize);
    if (n < 0) {
        packed.MarkReadFailed();
        return nullptr;
    }
    if (static_cast<zip_uint64_t>(n) != st.comp_size) return nullptr;
    unsigned char* out = scratch.Unpacked(size);
    // Without a place for the actual size, anything but exactly size bytes is a failure.
    if (libdeflate_deflate_decompress(scratch.Inflater(), in, packedSize, out, size, nullptr) != LIBDEFLATE_SUCCESS) {
        return nullptr;
    }
    return libdeflate_crc32(0, out, size) == st.crc ? out : nullptr;
}

// Writes one file entry whose folders the first pass made: its data goes to a new file beside
// the target, which then takes the target's place.
Result<void> writeEntry(Context& ctx, zip_t* archive, zip_uint64_t index, const std::string& archivePath,
                        const EntryPlan& plan, ParentCache& parents, Scratch& scratch) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, index, 0, &st) != 0) st.valid = 0;
    // The uncompressed size the central directory gives for the entry, when it gives one.
    const bool sized = (st.valid & ZIP_STAT_SIZE) != 0;

    // A small deflated entry is read as it lies in the archive and inflated whole; any other
    // entry, or one whose raw data cannot be opened, is opened as a stream.
    std::unique_ptr<EntryStream> packed;
    if (scratch.Inflater() != nullptr && inflatesWhole(st)) packed = openPacked(ctx, archive, index, archivePath);
    std::unique_ptr<EntryStream> stream;
    if (!packed) {
        auto opened = openEntry(ctx, archive, index, archivePath);
        if (!opened) return Fail(std::move(opened.error()));
        stream = std::move(*opened);
    }

    auto folder = parents.ParentOf(plan);
    if (!folder) return LogAndWrap(ctx, "failed to create directory: ", folder.error());

    // A folder in the target's place is reported as the open of the target, before any data is
    // written; a file or a link there is replaced below.
    const platform::Folder& parent = **folder;
    if (auto info = parent.ChildInfo(plan.elements.back()); info && info->kind == platform::FileKind::Folder) {
        return LogAndWrap(ctx, "failed to open file: ", SystemError("open", plan.target, EISDIR));
    }
    // The data goes to a new file beside the target: an existing file is never opened for
    // writing, because it may share its data with an installed copy through a hard link.
    auto temp = parent.CreateTemp(kTempPrefix, fileMode(plan.kind.permissions));
    if (!temp) return LogAndWrap(ctx, "failed to open file: ", temp.error());
    StagedFile staged(ctx, parent, std::move(*temp));

    if (packed) {
        const unsigned char* data = inflateWhole(*packed, st, scratch);
        packed.reset();
        if (data != nullptr) {
            // Written in the streaming path's pieces, so that the disk sees the same writes.
            for (size_t at = 0; at < st.size; at += kChunkSize) {
                const size_t piece = std::min<size_t>(kChunkSize, static_cast<size_t>(st.size) - at);
                if (auto written = staged.File().WriteAll(data + at, piece); !written) {
                    return LogAndWrap(ctx, "failed to write file: ", written.error());
                }
            }
            return staged.Commit(plan.target, st.size);
        }
        auto opened = openEntry(ctx, archive, index, archivePath);
        if (!opened) return Fail(std::move(opened.error()));
        stream = std::move(*opened);
    }

    // An entry may hold more than its header declares (a crafted archive that would fill the
    // disk); no byte beyond the declared size is written.
    Buffer& buffer = scratch.Chunk();
    zip_uint64_t copied = 0;
    for (;;) {
        // libzip checks the entry's CRC-32 when its data ends, so a damaged entry fails here.
        const zip_int64_t n = zip_fread(stream->Get(), buffer.data(), buffer.size());
        if (n < 0) {
            stream->MarkReadFailed();
            return LogAndWrap(ctx, "failed to write file: ", fromZipError(zip_file_get_error(stream->Get()), archivePath));
        }
        if (n == 0) break;
        copied += static_cast<zip_uint64_t>(n);
        if (sized && copied > st.size) {
            return LogAndWrap(ctx, "failed to write file: ",
                              Error(fmt::format("entry {} holds more than its declared {} bytes",
                                                zip_get_name(archive, index, 0), st.size)));
        }
        if (auto written = staged.File().WriteAll(buffer.data(), static_cast<size_t>(n)); !written) {
            return LogAndWrap(ctx, "failed to write file: ", written.error());
        }
    }
    // An entry that ends before its declared size is damaged, even when its checksum matches
    // what it holds; libzip notices that only when the data runs out mid-read, so a short small
    // entry would otherwise be installed cut short.
    if (sized && copied < st.size) {
        return LogAndWrap(ctx, "failed to write file: ", fromZipCode(ZIP_ER_INCONS, archivePath));
    }
    return staged.Commit(plan.target, copied);
}

// Keeps the log lines of one entry, so that they reach the real log in archive order after
// the workers are done, and only for the entries up to the one whose failure is reported.
class EntryLog final : public Context {
public:
    explicit EntryLog(const Context& outer) : m_outer(outer) {}
    void Emit(const std::string&, nlohmann::ordered_json) override {}
    void Log(LogLevel level, const std::string& text) override { m_lines.emplace_back(level, text); }
    const CancelToken& Cancellation() const override { return m_outer.Cancellation(); }

    void ReplayInto(Context& ctx) const {
        for (const auto& [level, text] : m_lines) ctx.Log(level, text);
    }

private:
    const Context& m_outer;
    std::vector<std::pair<LogLevel, std::string>> m_lines;
};

// The sum of the entries' declared sizes: what the extraction writes at most. It saturates
// rather than wrap around, so absurd sizes cannot add up to a small need.
zip_uint64_t declaredTotal(zip_t* archive, zip_int64_t count) {
    zip_uint64_t total = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        const zip_uint64_t size = declaredSize(archive, static_cast<zip_uint64_t>(i)).value_or(0);
        total = size > std::numeric_limits<zip_uint64_t>::max() - total ? std::numeric_limits<zip_uint64_t>::max()
                                                                        : total + size;
    }
    return total;
}

class OpenArchive {
public:
    OpenArchive(Context& ctx, zip_t* archive) : m_ctx(ctx), m_archive(archive) {}
    ~OpenArchive() {
        if (zip_close(m_archive) != 0) {
            m_ctx.Log(LogLevel::Error, "failed to close archive: " + std::string(zip_strerror(m_archive)));
            zip_discard(m_archive);
        }
    }
    OpenArchive(const OpenArchive&) = delete;
    OpenArchive& operator=(const OpenArchive&) = delete;

private:
    Context& m_ctx;
    zip_t* m_archive;
};

// One unit of a worker's work: the file entries that write the same target, in archive order
// (an archive may name a file twice; the later entry wins, as it would one after the other).
struct Task {
    std::vector<zip_uint64_t> indices;
    zip_uint64_t size = 0;
};

// Extracts the archive in two passes. The first, in archive order on this thread, checks every
// name and makes every folder. The second writes the files on a small pool of workers, each
// with its own handle on the archive, taking the largest files first so that the last ones to
// finish are small. The failure reported is that of the first failing entry in archive order,
// as if the entries had been extracted one after the other; entries after it may have been
// written or not.
Result<void> extractAll(Context& ctx, zip_t* archive, zip_int64_t count, const std::string& archivePath,
                        const std::string& destination, const platform::Folder& root) {
    const auto total = static_cast<size_t>(count);
    std::vector<std::unique_ptr<EntryLog>> logs(total);
    std::vector<std::optional<Error>> failures(total);
    std::vector<std::optional<EntryPlan>> plans(total);

    // First pass: names and folders, stopping at the first entry that fails there.
    PlannedFiles files;
    ParentCache parents(root, true);
    std::map<std::string, size_t> taskOf;  // target -> position in tasks
    std::vector<Task> tasks;
    size_t bound = total;  // entries from here on are not extracted
    for (size_t i = 0; i < total; ++i) {
        logs[i] = std::make_unique<EntryLog>(ctx);
        EntryLog& log = *logs[i];
        auto plan = planEntry(log, archive, i, archivePath, destination, root, files, parents);
        if (!plan) {
            failures[i] = std::move(plan.error());
            bound = i;
            break;
        }
        if (!plan->kind.directory) {
            files.Add(plan->relative);
            auto [at, added] = taskOf.emplace(plan->target, tasks.size());
            if (added) tasks.emplace_back();
            tasks[at->second].indices.push_back(i);
            tasks[at->second].size += declaredSize(archive, i).value_or(0);
        }
        plans[i] = std::move(*plan);
    }
    // Large files first, the largest leading, so that no worker is left with a big one at the
    // end; the rest in archive order, where the files of one folder follow each other.
    const auto small = std::stable_partition(tasks.begin(), tasks.end(),
                                             [](const Task& t) { return t.size >= kLargeEntry; });
    std::stable_sort(tasks.begin(), small, [](const Task& a, const Task& b) { return a.size > b.size; });

    // Second pass: the files. A worker skips entries after the first failure known so far,
    // since their outcome no longer matters.
    std::atomic<size_t> firstFailure{bound};
    // The work is handed out in units: one large file, or a run of small ones that follow each
    // other in the archive, so that two workers seldom make files in the same folder at once
    // (which the system serialises) and each keeps its folder open from one file to the next.
    struct Unit {
        size_t first, end;
    };
    std::vector<Unit> units;
    const auto largeCount = static_cast<size_t>(small - tasks.begin());
    for (size_t t = 0; t < largeCount; ++t) units.push_back({t, t + 1});
    for (size_t t = largeCount; t < tasks.size(); t += kSmallRun) units.push_back({t, std::min(tasks.size(), t + kSmallRun)});

    std::atomic<size_t> next{0};
    auto work = [&](zip_t* handle) {
        Scratch scratch;
        ParentCache folders(root, false);
        for (size_t u = next++; u < units.size(); u = next++) {
            for (size_t t = units[u].first; t < units[u].end; ++t) {
                for (const zip_uint64_t index : tasks[t].indices) {
                    const auto i = static_cast<size_t>(index);
                    if (i > firstFailure.load()) continue;
                    auto written = writeEntry(*logs[i], handle, index, archivePath, *plans[i], folders, scratch);
                    if (!written) {
                        failures[i] = std::move(written.error());
                        size_t seen = firstFailure.load();
                        while (i < seen && !firstFailure.compare_exchange_weak(seen, i)) {
                        }
                    }
                    // Where the crash tests end the process half-way through an archive.
                    platform::CrashPoint("extracted-entry");
                }
            }
        }
    };

    const unsigned wanted = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxWorkers);
    const size_t helpers = std::min<size_t>(wanted - 1, tasks.size() > 1 ? tasks.size() - 1 : 0);
    std::vector<std::thread> pool;
    std::vector<zip_t*> handles;
    for (size_t h = 0; h < helpers; ++h) {
        // A worker that cannot have its own handle or thread is simply not there; the others,
        // and this thread, do its share.
        int openError = ZIP_ER_OK;
        zip_t* handle = zip_open(archivePath.c_str(), ZIP_RDONLY, &openError);
        if (handle == nullptr) break;
        try {
            pool.emplace_back(work, handle);
        } catch (const std::system_error&) {
            zip_discard(handle);
            break;
        }
        handles.push_back(handle);
    }
    work(archive);
    for (auto& thread : pool) thread.join();
    for (zip_t* handle : handles) zip_discard(handle);

    const size_t reported = firstFailure.load();
    // An entry whose name or folders failed may also be one whose data cannot be opened, which
    // is what taking the entries one after the other would have met first.
    if (reported == bound && reported < total) {
        auto log = std::make_unique<EntryLog>(ctx);
        if (auto opened = openEntry(*log, archive, reported, archivePath); !opened) {
            logs[reported] = std::move(log);
            failures[reported] = std::move(opened.error());
        }
    }
    // The log in archive order, up to the entry whose failure is reported.
    for (size_t i = 0; i < total && i <= reported; ++i) {
        if (logs[i]) logs[i]->ReplayInto(ctx);
    }
    if (reported == total) return {};
    Error failure = std::move(*failures[reported]);
    return LogAndWrap(ctx, "failed to extract file: ", failure);
}

}  // namespace

Result<void> ExtractArchive(Context& ctx, const std::string& archivePath, const std::string& destination) {
    int openError = ZIP_ER_OK;
    zip_t* archive = zip_open(archivePath.c_str(), ZIP_RDONLY, &openError);
    if (archive == nullptr) return LogAndWrap(ctx, "failed to open archive: ", fromZipCode(openError, archivePath));
    OpenArchive archiveGuard(ctx, archive);

    const zip_int64_t count = zip_get_num_entries(archive, 0);
    // libzip treats an empty file as a new, empty archive; a file of no bytes is not a zip
    // archive (a failed download must not extract as an empty app).
    if (count == 0) {
        if (auto info = platform::Stat(archivePath); info && info->size == 0) {
            return LogAndWrap(ctx, "failed to open archive: ", fromZipCode(ZIP_ER_NOZIP, archivePath));
        }
    }

    if (auto made = platform::MakeDirs(destination, 0755); !made) {
        return LogAndWrap(ctx, "failed to create destination directory: ", made.error());
    }
    // Every entry is made relative to this one handle, so the destination is looked up once.
    auto root = platform::Folder::Open(destination);
    if (!root) return LogAndWrap(ctx, "failed to create destination directory: ", root.error());

    // Every entry is written as a new file, so the whole declared size must fit beside what is
    // there; finding out before the first entry leaves the destination untouched. A file system
    // that cannot tell its free space is not held up: its writes fail by themselves if it is full.
    const zip_uint64_t need = declaredTotal(archive, count);
    if (auto space = root->FreeSpace(); !space) {
        ctx.Log(LogLevel::Warning, "could not check disk space: " + space.error().Message());
    } else if (need > *space) {
        std::string message = fmt::format("not enough disk space: need {} bytes, have {} bytes", need, *space);
        ctx.Log(LogLevel::Error, message);
        return Fail(std::move(message));
    }

    return extractAll(ctx, archive, count, archivePath, destination, *root);
}

}  // namespace launcher::archive
