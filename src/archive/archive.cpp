#include "archive/archive.h"

#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "core/path.h"
#include "platform/file.h"

namespace launcher::archive {

namespace {

constexpr size_t kChunkSize = 32 * 1024;
using Buffer = std::array<char, kChunkSize>;

// Systems of the version-made-by field whose external attributes the extractor understands.
constexpr zip_uint8_t kSystemFat = 0;
constexpr zip_uint8_t kSystemUnix = 3;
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

// Closes the extracted file on every way out and logs a failed close, which the extraction's
// result does not carry.
class TargetFile {
public:
    TargetFile(Context& ctx, platform::File& file) : m_ctx(ctx), m_file(file) {}
    ~TargetFile() {
        if (auto closed = m_file.Close(); !closed) {
            m_ctx.Log(LogLevel::Error, "failed to close file: " + closed.error().Message());
        }
    }
    TargetFile(const TargetFile&) = delete;
    TargetFile& operator=(const TargetFile&) = delete;

private:
    Context& m_ctx;
    platform::File& m_file;
};

Result<void> extractEntry(Context& ctx, zip_t* archive, zip_uint64_t index, const std::string& archivePath,
                    const std::string& destination, Buffer& buffer) {
    zip_file_t* stream = zip_fopen_index(archive, index, 0);
    if (stream == nullptr) {
        return LogAndWrap(ctx, "failed to open file in archive: ", fromZipError(zip_get_error(archive), archivePath));
    }
    EntryStream streamGuard(ctx, stream, archivePath);

    const char* rawName = zip_get_name(archive, index, 0);
    if (rawName == nullptr) {
        return LogAndWrap(ctx, "failed to open file in archive: ", fromZipError(zip_get_error(archive), archivePath));
    }
    const EntryKind kind = entryKind(archive, index, rawName);

    // Archives made where "\" separates path elements use it in their names; it must separate
    // here too, or a name like "..\x" would be let through by the check below and mean
    // something else on the platform the launcher ships for.
    std::string name(rawName);
    std::replace(name.begin(), name.end(), '\\', '/');

    const std::string target = path::Join({destination, name});
    if (!path::IsWithin(destination, target)) {
        std::string message = "illegal file path: " + target;
        ctx.Log(LogLevel::Error, message);
        return Fail(std::move(message));
    }

    if (kind.directory) {
        if (auto made = platform::MakeDirs(target, folderMode(kind.permissions)); !made) {
            return LogAndWrap(ctx, "failed to create directory: ", made.error());
        }
        return {};
    }

    if (auto made = platform::MakeDirs(path::Dir(target), folderMode(kind.permissions)); !made) {
        return LogAndWrap(ctx, "failed to create directory: ", made.error());
    }
    auto file = platform::File::Open(target, platform::OpenMode::CreateTruncate(kind.permissions));
    if (!file) return LogAndWrap(ctx, "failed to open file: ", file.error());
    TargetFile fileGuard(ctx, *file);

    for (;;) {
        // libzip checks the entry's CRC-32 when its data ends, so a damaged entry fails here.
        const zip_int64_t n = zip_fread(stream, buffer.data(), buffer.size());
        if (n < 0) {
            streamGuard.MarkReadFailed();
            return LogAndWrap(ctx, "failed to write file: ", fromZipError(zip_file_get_error(stream), archivePath));
        }
        if (n == 0) break;
        if (auto written = file->WriteAll(buffer.data(), static_cast<size_t>(n)); !written) {
            return LogAndWrap(ctx, "failed to write file: ", written.error());
        }
    }
    return {};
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

    auto buffer = std::make_unique<Buffer>();
    for (zip_int64_t i = 0; i < count; ++i) {
        auto extracted = extractEntry(ctx, archive, static_cast<zip_uint64_t>(i), archivePath, destination, *buffer);
        if (!extracted) return LogAndWrap(ctx, "failed to extract file: ", extracted.error());
    }
    return {};
}

}  // namespace launcher::archive
