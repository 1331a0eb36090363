// The extraction's first pass: every entry's name checked and its kind learnt, every folder
// made in central-directory order, and the free space checked before anything is written.
#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "archive/archive_internal.h"
#include "core/path.h"

namespace launcher::archive {

namespace {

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

constexpr unsigned kTypeMask = 0170000;
constexpr unsigned kTypeDirectory = 0040000;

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

// Walks from the destination down an entry's folders, opening each one relative to the one
// before and making it where it is missing; a symbolic link on the way is never followed, so no
// folder outside the destination is ever reached. A walk that replaces (the first pass, before
// any file of the archive is written) puts a new folder in the place of a file or a link that
// was there before the extraction: the archive says a folder stands there now. The file or the
// link itself is removed, never what it leads to, and a file that shares its data with an
// installed copy through a hard link only loses this name. Any other walk refuses them.
class FolderWalk {
public:
    FolderWalk(const platform::Folder& root, bool replace, Adoption* adoption = nullptr)
        : m_current(&root), m_replace(replace), m_adoption(adoption) {}

    Result<void> Enter(std::string_view name, unsigned permissions) {
        auto child = m_current->OpenOrMakeChild(name, permissions);
        if (!child && m_replace) {
            if (auto info = m_current->ChildInfo(name); info && info->kind != platform::FileKind::Folder) {
                if (auto removed = m_current->RemoveChild(name); !removed) return Fail(std::move(removed.error()));
                child = m_current->OpenOrMakeChild(name, permissions);
            }
        }
        if (!child) return Fail(std::move(child.error()));
        if (m_adoption != nullptr) {
            // A folder the stream made, entered for the first time: it gets the bits it would
            // have been made with here.
            if (!m_relative.empty()) m_relative += path::Separator;
            m_relative += name;
            if (m_adoption->folders.erase(m_relative) != 0) {
                if (auto set = m_current->SetChildPermissions(name, permissions & ~m_adoption->creationMask); !set) {
                    return Fail(std::move(set.error()));
                }
            }
        }
        m_owned = std::move(*child);
        m_current = &*m_owned;
        return {};
    }
    // Enters the first `levels` of the entry's elements, with the entry's folder permissions.
    Result<void> EnterFolders(const EntryPlan& plan, size_t levels) {
        const std::vector<std::string_view> elements = plan.Elements();
        for (size_t i = 0; i < levels && i < elements.size(); ++i) {
            if (auto entered = Enter(elements[i], folderMode(plan.kind.permissions)); !entered) return entered;
        }
        return {};
    }
    // The folder walked to, when it is not the root.
    std::optional<platform::Folder> Take() { return std::move(m_owned); }

private:
    const platform::Folder* m_current;
    bool m_replace;
    Adoption* m_adoption;
    std::string m_relative;  // the folder walked to, below the root (kept only for an adoption)
    std::optional<platform::Folder> m_owned;
};

// Where an entry's name puts it: the name joined to the destination and made clean. Archives
// made where "\" separates path elements use it in their names; it must separate here too, or
// a name like "..\x" would be let through by the containment check and mean something else on
// the platform the launcher ships for.
std::string targetOf(const std::string& destination, std::string name) {
    std::replace(name.begin(), name.end(), '\\', '/');
    return path::Join({destination, name});
}

// Where the path below the destination begins in a target inside it: after the clean
// destination and a separator.
size_t belowAt(const std::string& destination) {
    std::string prefix = path::Clean(destination);
    if (prefix.back() != path::Separator) prefix += path::Separator;
    return prefix.size();
}

// The elements of a path below the destination; the target it comes from has passed the
// containment check and is clean, so none of them is empty, "." or "..".
std::vector<std::string_view> splitElements(std::string_view rest) {
    std::vector<std::string_view> elements;
    while (!rest.empty()) {
        const size_t slash = rest.find(path::Separator);
        elements.push_back(rest.substr(0, slash));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return elements;
}

// What the entries of the archive put where, as paths below the destination. A name where an
// earlier entry puts a file cannot become a folder: a later entry that needs a folder of that
// name fails as it would if the earlier file had been written first. A folder that an entry
// needs is the archive's own too: a later file entry of that name fails at its open. Anything
// else already in the destination gives way to what the archive puts there. The paths are
// views of the plan's own targets, which stay where they are until the plan is done.
class PlannedFiles {
public:
    void Add(std::string_view relative) { m_files.insert(relative); }
    bool Has(std::string_view relative) const { return m_files.count(relative) != 0; }
    void AddFolder(std::string_view relative) { m_folders.insert(relative); }
    bool HasFolder(std::string_view relative) const { return m_folders.count(relative) != 0; }

private:
    std::set<std::string_view> m_files;
    std::set<std::string_view> m_folders;
};

// Reads an entry's name and kind and places it below the destination, which it must not leave.
Result<EntryPlan> placeEntry(Context& ctx, zip_t* archive, zip_uint64_t index, const std::string& archivePath,
                             const std::string& destination) {
    const char* rawName = zip_get_name(archive, index, 0);
    if (rawName == nullptr) {
        return LogAndWrap(ctx, "failed to open file in archive: ", FromZipError(zip_get_error(archive), archivePath));
    }
    EntryPlan plan;
    plan.kind = entryKind(archive, index, rawName);

    plan.target = targetOf(destination, rawName);
    if (!path::IsWithin(destination, plan.target)) {
        std::string message = "illegal file path: " + plan.target;
        ctx.Log(LogLevel::Error, message);
        return Fail(std::move(message));
    }
    plan.below = belowAt(destination);
    return plan;
}

// The folders the entry needs, as paths below the destination, outermost first: each one a
// prefix of the entry's relative path (a folder entry needs itself too).
std::vector<std::string_view> foldersOf(const EntryPlan& plan) {
    const std::string_view relative = plan.Relative();
    std::vector<std::string_view> paths;
    for (size_t at = relative.find(path::Separator); at != std::string_view::npos;
         at = relative.find(path::Separator, at + 1)) {
        paths.push_back(relative.substr(0, at));
    }
    if (plan.kind.directory) paths.push_back(relative);
    return paths;
}

// Makes the folders of a file entry's target, and clears its place: a folder that was there
// before the extraction, where the archive now has a file, goes with everything in it (names
// only: no file under it is opened or followed).
Result<void> prepareFile(Context& ctx, const EntryPlan& plan, const PlannedFiles& files, ParentCache& parents) {
    auto parent = parents.ParentOf(plan);
    if (!parent) return LogAndWrap(ctx, "failed to create directory: ", parent.error());
    const std::string_view name = plan.Name();
    if (!files.HasFolder(plan.Relative())) {
        if (auto info = (*parent)->ChildInfo(name); info && info->kind == platform::FileKind::Folder) {
            if (auto removed = platform::RemoveTree((*parent)->ChildPath(name)); !removed) {
                return LogAndWrap(ctx, "failed to open file: ", removed.error());
            }
        }
    }
    return {};
}

// Makes the folders of a folder entry, itself the last of them.
Result<void> makeFolder(Context& ctx, const EntryPlan& plan, size_t levels, const platform::Folder& root,
                        Adoption* adoption) {
    FolderWalk walk(root, true, adoption);
    if (auto entered = walk.EnterFolders(plan, levels); !entered) {
        return LogAndWrap(ctx, "failed to create directory: ", entered.error());
    }
    return {};
}

// Reads an entry's name and kind, checks that it stays inside the destination and makes its
// folders (relative to the root handle, never following a link), in archive order so that the
// first entry to need a folder gives it its permissions. The caller records the entry's
// folders and file in `files` once the plan holds it.
Result<EntryPlan> planEntry(Context& ctx, zip_t* archive, zip_uint64_t index, const std::string& archivePath,
                            const std::string& destination, const platform::Folder& root, const PlannedFiles& files,
                            ParentCache& parents, Adoption* adoption) {
    auto plan = placeEntry(ctx, archive, index, archivePath, destination);
    if (!plan) return plan;
    const std::vector<std::string_view> folders = foldersOf(*plan);
    for (std::string_view folder : folders) {
        if (files.Has(folder)) {
            return LogAndWrap(ctx, "failed to create directory: ",
                              SystemError("mkdir", path::Join({destination, std::string(folder)}), ENOTDIR));
        }
    }
    auto made = plan->kind.directory ? makeFolder(ctx, *plan, folders.size(), root, adoption)
                                     : prepareFile(ctx, *plan, files, parents);
    if (!made) return Fail(std::move(made.error()));
    return plan;
}

// The sum of the entries' declared sizes: what the extraction writes at most. It saturates
// rather than wrap around, so absurd sizes cannot add up to a small need.
zip_uint64_t declaredTotal(zip_t* archive, zip_int64_t count, const std::vector<const StreamedFile*>& streamed) {
    zip_uint64_t total = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        if (static_cast<size_t>(i) < streamed.size() && streamed[static_cast<size_t>(i)] != nullptr) continue;
        const zip_uint64_t size = DeclaredSize(archive, static_cast<zip_uint64_t>(i)).value_or(0);
        total = size > std::numeric_limits<zip_uint64_t>::max() - total ? std::numeric_limits<zip_uint64_t>::max()
                                                                        : total + size;
    }
    return total;
}

}  // namespace

std::vector<std::string_view> EntryPlan::Elements() const { return splitElements(Relative()); }

std::string_view EntryPlan::Name() const {
    const std::string_view relative = Relative();
    const size_t lastSeparator = relative.rfind(path::Separator);
    return lastSeparator == std::string_view::npos ? relative : relative.substr(lastSeparator + 1);
}

Result<const platform::Folder*> ParentCache::ParentOf(const EntryPlan& plan) {
    const std::string_view relative = plan.Relative();
    const size_t lastSeparator = relative.rfind(path::Separator);
    const std::string_view key = lastSeparator == std::string_view::npos ? std::string_view() : relative.substr(0, lastSeparator);
    if (m_valid && key == m_key) return m_folder ? &*m_folder : &m_root;
    m_valid = false;
    FolderWalk walk(m_root, m_replace, m_adoption);
    const size_t levels = key.empty() ? 0 : static_cast<size_t>(std::count(key.begin(), key.end(), path::Separator)) + 1;
    if (auto entered = walk.EnterFolders(plan, levels); !entered) return Fail(std::move(entered.error()));
    m_folder = walk.Take();
    m_key = key;
    m_valid = true;
    return m_folder ? &*m_folder : &m_root;
}

std::optional<std::vector<std::string>> NameElements(const std::string& destination, const char* name) {
    const std::string target = targetOf(destination, name);
    if (!path::IsWithin(destination, target)) return std::nullopt;
    std::vector<std::string> elements;
    for (std::string_view element : splitElements(std::string_view(target).substr(belowAt(destination)))) {
        elements.emplace_back(element);
    }
    if (elements.empty()) return std::nullopt;
    return elements;
}

std::optional<zip_uint64_t> DeclaredSize(zip_t* archive, zip_uint64_t index) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, index, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) return std::nullopt;
    return st.size;
}

// Every entry is written as a new file, so the whole declared size must fit beside what is
// there; finding out before the first entry leaves the destination untouched. A file system
// that cannot tell its free space is not held up: its writes fail by themselves if it is full.
Result<void> CheckFreeSpace(Context& ctx, zip_t* archive, zip_int64_t count, const platform::Folder& root,
                            const std::vector<const StreamedFile*>& streamed) {
    const zip_uint64_t need = declaredTotal(archive, count, streamed);
    auto space = root.FreeSpace();
    if (!space) {
        ctx.Log(LogLevel::Warning, "could not check disk space: " + space.error().Message());
    } else if (need > *space) {
        std::string message = fmt::format("not enough disk space: need {} bytes, have {} bytes", need, *space);
        ctx.Log(LogLevel::Error, message);
        return Fail(std::move(message));
    }
    return {};
}

ArchivePlan PlanArchive(Context& ctx, zip_t* archive, size_t count, const std::string& archivePath,
                        const std::string& destination, const platform::Folder& root, Adoption* adoption) {
    ArchivePlan plan;
    plan.logs.resize(count);
    plan.failures.resize(count);
    plan.entries.resize(count);
    plan.bound = count;
    PlannedFiles files;
    ParentCache parents(root, true, adoption);
    // Path below the destination -> position in tasks. Like `files`, it holds views of the
    // targets in plan.entries, which is never resized.
    std::map<std::string_view, size_t> taskOf;
    // Each entry logs into this one; an entry that logged anything keeps it.
    auto log = std::make_unique<EntryLog>(ctx);
    for (size_t i = 0; i < count; ++i) {
        auto entry = planEntry(*log, archive, i, archivePath, destination, root, files, parents, adoption);
        if (!log->Empty()) {
            plan.logs[i] = std::move(log);
            log = std::make_unique<EntryLog>(ctx);
        }
        if (!entry) {
            plan.failures[i] = std::make_unique<Error>(std::move(entry.error()));
            plan.bound = i;
            break;
        }
        const EntryPlan& planned = plan.entries[i].emplace(std::move(*entry));
        for (std::string_view folder : foldersOf(planned)) files.AddFolder(folder);
        if (!planned.kind.directory) {
            files.Add(planned.Relative());
            const zip_uint64_t size = DeclaredSize(archive, i).value_or(0);
            if (auto [at, added] = taskOf.emplace(planned.Relative(), plan.tasks.size()); added) {
                plan.tasks.push_back(Task{.first = i, .later = {}, .size = size});
            } else {
                plan.tasks[at->second].later.push_back(i);
                plan.tasks[at->second].size += size;
            }
        }
    }
    return plan;
}

}  // namespace launcher::archive
