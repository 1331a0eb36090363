// The extraction's entry point: the archive opened and checked, the destination made, then the
// plan (plan.cpp), the files on the workers (workers.cpp) and the report of the first failure.
#include "archive/archive.h"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "archive/archive_internal.h"
#include "core/path.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "platform/process.h"

namespace launcher::archive {

Error FromZipError(const zip_error_t* source, const std::string& archivePath) {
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

Error FromZipCode(int code, const std::string& archivePath) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    Error converted = FromZipError(&err, archivePath);
    zip_error_fini(&err);
    return converted;
}

namespace {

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

// libzip treats an empty file as a new, empty archive; a file of no bytes is not a zip archive
// (a failed download must not extract as an empty app).
Result<void> checkNotEmptyFile(Context& ctx, zip_int64_t count, const std::string& archivePath) {
    if (count != 0) return {};
    if (auto info = platform::Stat(archivePath); info && info->size == 0) {
        return LogAndWrap(ctx, "failed to open archive: ", FromZipCode(ZIP_ER_NOZIP, archivePath));
    }
    return {};
}

// Makes the destination and opens it. Every entry is made relative to this one handle, so the
// destination is looked up once.
Result<platform::Folder> openDestination(Context& ctx, const std::string& destination) {
    if (auto made = platform::MakeDirs(destination, 0755); !made) {
        return LogAndWrap(ctx, "failed to create destination directory: ", made.error());
    }
    auto root = platform::Folder::Open(destination);
    if (!root) return LogAndWrap(ctx, "failed to create destination directory: ", root.error());
    return root;
}

// Logs, in archive order, what the entries up to the reported one logged, and returns that
// entry's failure. An entry whose name or folders failed may also be one whose data cannot be
// opened, which is what taking the entries one after the other would have met first.
Result<void> report(Context& ctx, ArchivePlan& plan, size_t reported, zip_t* archive, const std::string& archivePath) {
    const size_t total = plan.logs.size();
    if (reported == plan.bound && reported < total) {
        auto log = std::make_unique<EntryLog>(ctx);
        if (auto opened = CheckEntryOpens(*log, archive, reported, archivePath); !opened) {
            plan.logs[reported] = std::move(log);
            plan.failures[reported] = std::make_unique<Error>(std::move(opened.error()));
        }
    }
    for (size_t i = 0; i < total && i <= reported; ++i) {
        if (plan.logs[i]) plan.logs[i]->ReplayInto(ctx);
    }
    if (reported == total) return {};
    Error failure = std::move(*plan.failures[reported]);
    return LogAndWrap(ctx, "failed to extract file: ", failure);
}

// Extracts the archive in two passes. The first, in archive order on this thread, checks every
// name and makes every folder. The second writes the files on a small pool of workers, each
// with its own handle on the archive, taking the largest files first so that the last ones to
// finish are small. The failure reported is that of the first failing entry in archive order,
// as if the entries had been extracted one after the other; entries after it may have been
// written or not.
Result<void> extractAll(Context& ctx, zip_t* archive, zip_int64_t count, const std::string& archivePath,
                        const std::string& destination, const platform::Folder& root,
                        std::vector<const StreamedFile*> streamed, const platform::Folder* scratch,
                        Adoption* adoption, unsigned creationMask) {
    ArchivePlan plan =
        PlanArchive(ctx, archive, static_cast<size_t>(count), archivePath, destination, root, adoption);
    if (adoption != nullptr) {
        // The folders the stream made that no entry needed: a plain extraction has none of them.
        for (const std::string& folder : adoption->folders) (void)platform::RemoveTree(root.ChildPath(folder));
        adoption->folders.clear();
    }
    plan.streamed = std::move(streamed);
    plan.scratch = scratch;
    plan.creationMask = creationMask;
    const size_t reported = WriteFiles(ctx, plan, archive, archivePath, root);
    return report(ctx, plan, reported, archive, archivePath);
}

// The streamed file that stands for each entry of the central directory: the one written from
// the local header at the entry's position, when that header gave the entry's name and its data
// the size and CRC-32 that the directory lists. Null for every other entry.
std::vector<const StreamedFile*> matchStreamed(Context& ctx, zip_t* archive, zip_int64_t count,
                                               const StreamedEntries& streamed) {
    std::vector<const StreamedFile*> matched(static_cast<size_t>(count), nullptr);
    size_t taken = 0;
    for (size_t i = 0; i < matched.size() && i < streamed.entries.size(); ++i) {
        if (!streamed.entries[i]) continue;
        const StreamedFile& file = *streamed.entries[i];
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive, i, 0, &st) != 0) continue;
        constexpr zip_uint64_t needed = ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_CRC;
        if ((st.valid & needed) != needed || st.name == nullptr) continue;
        if (file.name != st.name || file.size != st.size || file.crc != st.crc) continue;
        matched[i] = &file;
        ++taken;
    }
    ctx.Log(LogLevel::Debug, fmt::format("{} of {} entries taken as they were streamed", taken, count));
    return matched;
}

// Removes from the streamed tree every file that no entry takes from it. The tree is the
// launcher's own (its folder is the user's alone, and the stream makes no links).
void dropUnconfirmed(const StreamedEntries& streamed, const std::vector<const StreamedFile*>& matched) {
    for (size_t i = 0; i < streamed.entries.size(); ++i) {
        if (!streamed.entries[i] || (i < matched.size() && matched[i] != nullptr)) continue;
        auto elements = NameElements(streamed.folder, streamed.entries[i]->name.c_str());
        if (!elements) continue;
        std::string file = streamed.folder;
        for (const std::string& element : *elements) file += path::Separator + element;
        (void)platform::RemoveTree(file);
    }
}

// A first install: the streamed tree becomes the destination, which is empty, with one rename,
// once every file that no entry takes from it is gone. The destination keeps the bits it had
// (or a new folder's). False, with everything where it was, when that cannot be done.
bool adoptStreamed(Context& ctx, const StreamedEntries& streamed, const std::vector<const StreamedFile*>& matched,
                   const std::string& destination, unsigned creationMask) {
    if (std::none_of(matched.begin(), matched.end(), [](const StreamedFile* f) { return f != nullptr; })) return false;
    unsigned permissions = 0755 & ~creationMask;
    if (auto info = platform::Lstat(destination); info) {
        if (info->kind != platform::FileKind::Folder) return false;
        auto names = platform::ListFolder(destination);
        if (!names || !names->empty()) return false;
        permissions = info->permissions;
    } else if (!IsNotExist(info.error())) {
        return false;
    }
    dropUnconfirmed(streamed, matched);
    if (auto removed = platform::RemoveTree(destination); !removed) return false;
    if (auto moved = platform::Rename(streamed.folder, destination); !moved) {
        ctx.Log(LogLevel::Warning, "the streamed entries cannot become the destination: " + moved.error().Message());
        return false;
    }
    platform::CrashPoint("adopted-stream");
    (void)platform::SetPermissions(destination, permissions);
    return true;
}

}  // namespace

Result<void> ExtractArchive(Context& ctx, const std::string& archivePath, const std::string& destination,
                            const StreamedEntries* streamed) {
    int openError = ZIP_ER_OK;
    zip_t* archive = zip_open(archivePath.c_str(), ZIP_RDONLY, &openError);
    if (archive == nullptr) return LogAndWrap(ctx, "failed to open archive: ", FromZipCode(openError, archivePath));
    OpenArchive archiveGuard(ctx, archive);

    const zip_int64_t count = zip_get_num_entries(archive, 0);
    if (auto checked = checkNotEmptyFile(ctx, count, archivePath); !checked) return checked;
    std::vector<const StreamedFile*> matched;
    std::optional<Adoption> adoption;
    // Read once: the bits of what the stream wrote are held to those of a new file or folder.
    const unsigned creationMask = streamed != nullptr ? platform::CreationMask() : 0;
    if (streamed != nullptr) {
        matched = matchStreamed(ctx, archive, count, *streamed);
        if (adoptStreamed(ctx, *streamed, matched, destination, creationMask)) {
            adoption.emplace();
            adoption->folders.insert(streamed->folders.begin(), streamed->folders.end());
            adoption->creationMask = creationMask;
        }
    }
    auto root = openDestination(ctx, destination);
    if (!root) return Fail(std::move(root.error()));
    // The streamed files still to be moved are reached from the scratch folder.
    std::optional<platform::Folder> scratch;
    if (streamed != nullptr && !adoption) {
        if (auto opened = platform::Folder::Open(streamed->folder); opened) {
            scratch = std::move(*opened);
        } else {
            ctx.Log(LogLevel::Warning, "the streamed entries cannot be used: " + opened.error().Message());
            matched.assign(matched.size(), nullptr);
        }
    }
    if (auto fits = CheckFreeSpace(ctx, archive, count, *root, matched); !fits) return fits;
    return extractAll(ctx, archive, count, archivePath, destination, *root, std::move(matched),
                      scratch ? &*scratch : nullptr, adoption ? &*adoption : nullptr, creationMask);
}

}  // namespace launcher::archive
