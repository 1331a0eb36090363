// The zip extractor's parts, shared by its files and seen by nothing outside the area. The
// extraction runs in two passes over the central directory: the plan (plan.cpp) checks every
// name, learns every entry's kind, makes every folder in archive order and checks the free
// space; the writing of one file entry (entry.cpp) puts its data in a new file beside its
// target and renames that over the target; the workers (workers.cpp) write the planned files on
// a small pool of threads and tell which entry failed first. archive.cpp opens the archive and
// runs them in turn.
#pragma once

#include <zip.h>

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "archive/archive.h"
#include "core/error.h"
#include "platform/folder.h"

struct libdeflate_decompressor;

namespace launcher::archive {

// The one place where libzip's errors become launcher errors (archive.cpp). Failures of the
// operating system keep their errno, so a missing archive is recognisable as such.
Error FromZipError(const zip_error_t* source, const std::string& archivePath);
Error FromZipCode(int code, const std::string& archivePath);

// Each worker's read buffer: large enough that a big entry costs few writes, small enough that
// memory stays flat however large the entries are.
constexpr size_t kChunkSize = 256 * 1024;
using Buffer = std::array<char, kChunkSize>;

// ---- The plan (plan.cpp) ----

// The path elements an entry's name gives it below the destination, as the plan places it (the
// stream places its files by the same rule); none when the name would leave the destination or
// names the destination itself.
std::optional<std::vector<std::string>> NameElements(const std::string& destination, const char* name);

// A streamed tree taken as the destination (archive.cpp): the folders the stream made, as
// paths below the destination. The first walk of the plan into one of them gives it the bits
// the plan would have made it with (the creation mask applied), as if it had made it there.
struct Adoption {
    std::set<std::string> folders;
    unsigned creationMask = 0;
};

struct EntryKind {
    bool directory = false;
    unsigned permissions = 0;
};

// What the first pass learns of an entry, in central-directory order: where it goes and with
// which permissions. Folders are made in that pass; files are written by the workers. An
// archive may hold tens of thousands of entries, so each keeps one string, and the path below
// the destination and its elements are read from it.
struct EntryPlan {
    std::string target;  // the destination joined with the entry's name, made clean
    size_t below = 0;    // where the path below the destination begins in `target`
    EntryKind kind;

    // The path below the destination, its elements joined by the separator.
    std::string_view Relative() const { return std::string_view(target).substr(below); }
    // The path elements below the destination, the entry's own name last.
    std::vector<std::string_view> Elements() const;
    std::string_view Name() const;
};

// The folder that holds the last file target walked to, kept open: the files of one folder
// mostly follow each other, and a walk from the root costs two system calls per level.
class ParentCache {
public:
    // `replace` as for the folder walk (plan.cpp): only the first pass replaces what stands in a
    // folder's place.
    ParentCache(const platform::Folder& root, bool replace, Adoption* adoption = nullptr)
        : m_root(root), m_replace(replace), m_adoption(adoption) {}

    // The folder of the file entry's target, walked to from the root (and made where missing,
    // with the entry's folder permissions) unless it is the folder of the previous call.
    Result<const platform::Folder*> ParentOf(const EntryPlan& plan);

private:
    const platform::Folder& m_root;
    bool m_replace;
    Adoption* m_adoption;
    std::string m_key;
    std::optional<platform::Folder> m_folder;
    bool m_valid = false;
};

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
    bool Empty() const { return m_lines.empty(); }

private:
    const Context& m_outer;
    std::vector<std::pair<LogLevel, std::string>> m_lines;
};

// One unit of a worker's work: the file entries that write the same target, in archive order
// (an archive may name a file twice; the later entry wins, as it would one after the other).
struct Task {
    zip_uint64_t first = 0;
    std::vector<zip_uint64_t> later;  // empty, and nothing allocated, for almost every target
    zip_uint64_t size = 0;

    template <typename Visit>
    void ForEachIndex(Visit visit) const {
        visit(first);
        for (const zip_uint64_t index : later) visit(index);
    }
};

// What the first pass leaves for the second, by entry index in central-directory order.
struct ArchivePlan {
    // Each entry's log lines from both passes, and its failure from either, where it has any
    // (most have none, and an archive may hold tens of thousands of entries).
    std::vector<std::unique_ptr<EntryLog>> logs;
    std::vector<std::unique_ptr<Error>> failures;
    std::vector<std::optional<EntryPlan>> entries;  // where each planned entry goes
    std::vector<Task> tasks;                        // the files to write, in archive order
    size_t bound = 0;                               // entries from here on are not extracted
    // The streamed file that stands for each entry (archive.cpp checked it against the central
    // directory), or null; the scratch folder that holds them, or null when the streamed tree
    // became the destination and each of them already stands at its target.
    std::vector<const StreamedFile*> streamed;
    const platform::Folder* scratch = nullptr;
    // The process's creation mask, read once: a streamed file placed gets the bits a file
    // written here would have been made with.
    unsigned creationMask = 0;
};

// The uncompressed size the central directory gives for the entry, when it gives one.
std::optional<zip_uint64_t> DeclaredSize(zip_t* archive, zip_uint64_t index);

// Checks that the sum of the entries' declared sizes fits in the destination's free space,
// before the first entry is written ("not enough disk space: need <n> bytes, have <m> bytes").
// Entries whose data is on the same disk already (streamed) need no room of their own.
Result<void> CheckFreeSpace(Context& ctx, zip_t* archive, zip_int64_t count, const platform::Folder& root,
                            const std::vector<const StreamedFile*>& streamed);

// The first pass, in archive order on the calling thread: every entry's name is checked and
// its folders made, stopping at the first entry that fails there (its failure is kept and it
// becomes the bound); the file entries are gathered into tasks.
ArchivePlan PlanArchive(Context& ctx, zip_t* archive, size_t count, const std::string& archivePath,
                        const std::string& destination, const platform::Folder& root, Adoption* adoption);

// ---- One file entry (entry.cpp) ----

// What one worker keeps from one entry to the next: the streaming buffer, and for entries
// inflated whole the packed and unpacked data and the inflater. The whole-entry buffers grow to
// the largest entry taken that way, never beyond the whole-entry limit (entry.cpp).
class Scratch {
public:
    Scratch();
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    Buffer& Chunk() { return *m_chunk; }
    // Null when the inflater could not be allocated; every entry is then streamed.
    libdeflate_decompressor* Inflater() const { return m_inflater; }
    unsigned char* Packed(size_t size) { return grow(m_packed, m_packedSize, size); }
    unsigned char* Unpacked(size_t size) { return grow(m_unpacked, m_unpackedSize, size); }

private:
    static unsigned char* grow(std::unique_ptr<unsigned char[]>& buffer, size_t& capacity, size_t size);

    std::unique_ptr<Buffer> m_chunk;
    libdeflate_decompressor* m_inflater;
    std::unique_ptr<unsigned char[]> m_packed;
    size_t m_packedSize = 0;
    std::unique_ptr<unsigned char[]> m_unpacked;
    size_t m_unpackedSize = 0;
};

// Writes one file entry whose folders the first pass made: its data goes to a new file beside
// the target, which then takes the target's place. A failing entry leaves its target as it was.
Result<void> WriteEntry(Context& ctx, zip_t* archive, zip_uint64_t index, const std::string& archivePath,
                        const EntryPlan& plan, ParentCache& parents, Scratch& scratch);

// Puts a file entry's streamed file in place of its target, with the entry's mode, as
// WriteEntry would have written it: moved from the scratch folder (`sources` walks it) or, with
// no scratch folder, already there and only given its mode. False when it cannot (a folder in
// the target's place, the scratch folder on another file system): WriteEntry then writes the
// entry, and reports what fails.
bool PlaceStreamed(const EntryPlan& plan, ParentCache& parents, ParentCache* sources, unsigned creationMask);

// Whether the entry's data can be opened at all (an unsupported method, say, cannot).
Result<void> CheckEntryOpens(Context& ctx, zip_t* archive, zip_uint64_t index, const std::string& archivePath);

// ---- The workers (workers.cpp) ----

// The second pass: writes the planned files on a small pool of workers (one per core, at most
// four, this thread one of them, each with its own handle on the archive), the largest first.
// Each entry's failure goes to plan.failures and its log lines, if any, to plan.logs (kept for
// `ctx`); returns the index of the first failing entry in archive order, plan.bound when none
// of the files failed.
size_t WriteFiles(const Context& ctx, ArchivePlan& plan, zip_t* archive, const std::string& archivePath,
                  const platform::Folder& root);

}  // namespace launcher::archive
