// One file entry of the archive, written: its data read (inflated whole in a worker's buffers
// when it is small and deflated, else streamed), bounded by its declared size, written to a new
// file beside its target with the entry's mode, and renamed over the target.
#include <libdeflate.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "archive/archive_internal.h"
#include "core/path.h"
#include "platform/file.h"

namespace launcher::archive {

namespace {

// Files of at least this size have their writeback started as soon as they are written.
constexpr zip_uint64_t kWritebackSize = 256 * 1024;

// A deflated entry of at most this size, packed and unpacked, is inflated in one call into
// buffers its worker keeps from one entry to the next; a larger one is streamed. A whole-buffer
// inflate and checksum take about half the time of the streamed ones, most files an
// application ships are well below the limit, and the limit keeps what a worker holds at most
// twice this, whatever the archive's entries are.
constexpr zip_uint64_t kWholeEntryLimit = 8 * 1024 * 1024;

// The prefix of the temporary name an entry's data is written under before it takes its place.
constexpr std::string_view kTempPrefix = ".extract-";

// Every file can be read by its owner, whatever the entry says (entries from unknown systems
// carry no bits at all): the launcher must be able to check and start what it installed. Write
// bits stay as the entry gives them; a read-only file is replaced, never written into.
unsigned fileMode(unsigned permissions) { return (permissions & 0777) | 0400; }

class EntryStream {
public:
    EntryStream(Context& ctx, zip_file_t* file, const std::string& archivePath)
        : m_ctx(ctx), m_file(file), m_archivePath(archivePath) {}
    ~EntryStream() {
        // libzip's close repeats the last read error of the stream; that one has been
        // reported already and is no failure to close.
        if (const int code = zip_fclose(m_file); code != 0 && !m_readFailed) {
            m_ctx.Log(LogLevel::Error,
                      "failed to close archive file: " + FromZipCode(code, m_archivePath).Message());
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

// What the central directory says of the entry; nothing valid when it cannot be read.
zip_stat_t statEntry(zip_t* archive, zip_uint64_t index) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, index, 0, &st) != 0) st.valid = 0;
    return st;
}

// Opens the entry's data; an entry that cannot be read at all (an unsupported method, say)
// fails here.
Result<std::unique_ptr<EntryStream>> openEntry(Context& ctx, zip_t* archive, zip_uint64_t index,
                                               const std::string& archivePath) {
    zip_file_t* stream = zip_fopen_index(archive, index, 0);
    if (stream == nullptr) {
        return LogAndWrap(ctx, "failed to open file in archive: ", FromZipError(zip_get_error(archive), archivePath));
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

// The entry's data as it is read: its deflated bytes when it is inflated whole, else its
// stream. Exactly one of the two is open.
struct EntrySource {
    std::unique_ptr<EntryStream> packed;
    std::unique_ptr<EntryStream> stream;
};

// A small deflated entry is read as it lies in the archive and inflated whole; any other
// entry, or one whose raw data cannot be opened, is opened as a stream.
Result<EntrySource> openSource(Context& ctx, zip_t* archive, zip_uint64_t index, const std::string& archivePath,
                               const zip_stat_t& st, const Scratch& scratch) {
    EntrySource source;
    if (scratch.Inflater() != nullptr && inflatesWhole(st)) source.packed = openPacked(ctx, archive, index, archivePath);
    if (!source.packed) {
        auto opened = openEntry(ctx, archive, index, archivePath);
        if (!opened) return Fail(std::move(opened.error()));
        source.stream = std::move(*opened);
    }
    return source;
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

// The folder that holds the target, walked to (or kept open) by the worker's cache. A folder in
// the target's place is reported as the open of the target, before any data is written; a file
// or a link there is replaced when the new file is renamed over it.
Result<const platform::Folder*> targetFolder(Context& ctx, const EntryPlan& plan, ParentCache& parents) {
    auto folder = parents.ParentOf(plan);
    if (!folder) return LogAndWrap(ctx, "failed to create directory: ", folder.error());
    if (auto info = (*folder)->ChildInfo(plan.Name()); info && info->kind == platform::FileKind::Folder) {
        return LogAndWrap(ctx, "failed to open file: ", SystemError("open", plan.target, EISDIR));
    }
    return *folder;
}

// Writes an entry inflated whole, in the streaming path's pieces, so that the disk sees the
// same writes.
Result<void> writeWhole(Context& ctx, StagedFile& staged, const unsigned char* data, zip_uint64_t size) {
    for (size_t at = 0; at < size; at += kChunkSize) {
        const size_t piece = std::min<size_t>(kChunkSize, static_cast<size_t>(size) - at);
        if (auto written = staged.File().WriteAll(data + at, piece); !written) {
            return LogAndWrap(ctx, "failed to write file: ", written.error());
        }
    }
    return {};
}

// Copies the entry's stream into the new file; returns how many bytes it held. An entry may
// hold more than its header declares (a crafted archive that would fill the disk); no byte
// beyond the declared size is written.
Result<zip_uint64_t> copyStream(Context& ctx, EntryStream& stream, StagedFile& staged, const zip_stat_t& st,
                                zip_t* archive, zip_uint64_t index, const std::string& archivePath, Buffer& buffer) {
    const bool sized = (st.valid & ZIP_STAT_SIZE) != 0;
    zip_uint64_t copied = 0;
    for (;;) {
        // libzip checks the entry's CRC-32 when its data ends, so a damaged entry fails here.
        const zip_int64_t n = zip_fread(stream.Get(), buffer.data(), buffer.size());
        if (n < 0) {
            stream.MarkReadFailed();
            return LogAndWrap(ctx, "failed to write file: ", FromZipError(zip_file_get_error(stream.Get()), archivePath));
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
        return LogAndWrap(ctx, "failed to write file: ", FromZipCode(ZIP_ER_INCONS, archivePath));
    }
    return copied;
}

}  // namespace

Scratch::Scratch() : m_chunk(std::make_unique<Buffer>()), m_inflater(libdeflate_alloc_decompressor()) {}

Scratch::~Scratch() {
    if (m_inflater != nullptr) libdeflate_free_decompressor(m_inflater);
}

unsigned char* Scratch::grow(std::unique_ptr<unsigned char[]>& buffer, size_t& capacity, size_t size) {
    // At least one byte, so that an empty entry still has somewhere to point.
    size = std::max<size_t>(size, 1);
    if (size > capacity) {
        buffer.reset();
        buffer = std::make_unique_for_overwrite<unsigned char[]>(size);
        capacity = size;
    }
    return buffer.get();
}

Result<void> WriteEntry(Context& ctx, zip_t* archive, zip_uint64_t index, const std::string& archivePath,
                        const EntryPlan& plan, ParentCache& parents, Scratch& scratch) {
    const zip_stat_t st = statEntry(archive, index);
    auto source = openSource(ctx, archive, index, archivePath, st, scratch);
    if (!source) return Fail(std::move(source.error()));
    auto folder = targetFolder(ctx, plan, parents);
    if (!folder) return Fail(std::move(folder.error()));

    // The data goes to a new file beside the target: an existing file is never opened for
    // writing, because it may share its data with an installed copy through a hard link.
    const platform::Folder& parent = **folder;
    auto temp = parent.CreateTemp(kTempPrefix, fileMode(plan.kind.permissions));
    if (!temp) return LogAndWrap(ctx, "failed to open file: ", temp.error());
    StagedFile staged(ctx, parent, std::move(*temp));

    if (source->packed) {
        const unsigned char* data = inflateWhole(*source->packed, st, scratch);
        source->packed.reset();
        if (data != nullptr) {
            if (auto written = writeWhole(ctx, staged, data, st.size); !written) return written;
            return staged.Commit(plan.target, st.size);
        }
        auto opened = openEntry(ctx, archive, index, archivePath);
        if (!opened) return Fail(std::move(opened.error()));
        source->stream = std::move(*opened);
    }
    auto copied = copyStream(ctx, *source->stream, staged, st, archive, index, archivePath, scratch.Chunk());
    if (!copied) return Fail(std::move(copied.error()));
    return staged.Commit(plan.target, *copied);
}

bool PlaceStreamed(const EntryPlan& plan, ParentCache& parents, ParentCache* sources, unsigned creationMask) {
    auto folder = parents.ParentOf(plan);
    if (!folder) return false;
    const std::string_view name = plan.Name();
    // The bits the file would have been made with, the umask applied as it is to a new file.
    const unsigned mode = fileMode(plan.kind.permissions) & ~creationMask;
    if (sources == nullptr) {
        // The streamed file already stands at its place (unless an earlier entry of the same
        // name put a folder there); it was made with the bits most entries have, so most
        // need no change.
        auto info = (*folder)->ChildInfo(name);
        if (!info || info->kind != platform::FileKind::File) return false;
        return info->permissions == mode || (*folder)->SetChildPermissions(name, mode);
    }
    auto source = sources->ParentOf(plan);
    // A folder in the target's place makes the move fail (a file never replaces a folder).
    return source && (*source)->SetChildPermissions(name, mode) && (*source)->MoveChild(name, **folder, name);
}

Result<void> CheckEntryOpens(Context& ctx, zip_t* archive, zip_uint64_t index, const std::string& archivePath) {
    auto opened = openEntry(ctx, archive, index, archivePath);
    if (!opened) return Fail(std::move(opened.error()));
    return {};
}

}  // namespace launcher::archive
