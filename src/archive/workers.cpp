// The extraction's second pass: the planned files written on a small pool of workers, each with
// its own handle on the archive, the largest first, and the first failure in archive order told.
#include <algorithm>
#include <atomic>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "archive/archive_internal.h"
#include "platform/process.h"

namespace launcher::archive {

namespace {

// The most workers one extraction uses, each with its own handle on the archive.
constexpr unsigned kMaxWorkers = 4;
// Entries of at least this size are handed out first, largest first; smaller ones in runs of
// this many.
constexpr zip_uint64_t kLargeEntry = 1024 * 1024;
constexpr size_t kSmallRun = 64;

// Large files first, the largest leading, so that no worker is left with a big one at the
// end; the rest in archive order, where the files of one folder follow each other. Returns how
// many of the tasks are large.
size_t orderLargestFirst(std::vector<Task>& tasks) {
    const auto small = std::stable_partition(tasks.begin(), tasks.end(),
                                             [](const Task& t) { return t.size >= kLargeEntry; });
    std::stable_sort(tasks.begin(), small, [](const Task& a, const Task& b) { return a.size > b.size; });
    return static_cast<size_t>(small - tasks.begin());
}

// The work is handed out in units: one large file, or a run of small ones that follow each
// other in the archive, so that two workers seldom make files in the same folder at once
// (which the system serialises) and each keeps its folder open from one file to the next.
struct Unit {
    size_t first, end;
};

std::vector<Unit> unitsOf(size_t taskCount, size_t largeCount) {
    std::vector<Unit> units;
    for (size_t t = 0; t < largeCount; ++t) units.push_back({t, t + 1});
    for (size_t t = largeCount; t < taskCount; t += kSmallRun) units.push_back({t, std::min(taskCount, t + kSmallRun)});
    return units;
}

class Pool {
public:
    Pool(const Context& outer, ArchivePlan& plan, std::vector<Unit> units, const std::string& archivePath,
         const platform::Folder& root)
        : m_outer(outer),
          m_plan(plan),
          m_units(std::move(units)),
          m_archivePath(archivePath),
          m_root(root),
          m_firstFailure(plan.bound) {}

    // Runs the helpers and this thread until every unit is taken and done; returns the first
    // failing entry in archive order.
    size_t Run(zip_t* archive) {
        startHelpers();
        work(archive);
        for (auto& thread : m_threads) thread.join();
        for (zip_t* handle : m_handles) zip_discard(handle);
        return m_firstFailure.load();
    }

private:
    // One worker per core besides this thread, at most four in all, and no more than there are
    // tasks. A worker that cannot have its own handle or thread is simply not there; the
    // others, and this thread, do its share.
    void startHelpers() {
        // Files taken as they were streamed are only moved into place: they need no worker of
        // their own, nor the memory of another handle on the archive.
        const size_t tasks = static_cast<size_t>(
            std::count_if(m_plan.tasks.begin(), m_plan.tasks.end(), [this](const Task& task) {
                bool unstreamed = false;
                task.ForEachIndex([&](zip_uint64_t index) {
                    const auto i = static_cast<size_t>(index);
                    unstreamed = unstreamed || i >= m_plan.streamed.size() || m_plan.streamed[i] == nullptr;
                });
                return unstreamed;
            }));
        const unsigned wanted = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxWorkers);
        const size_t helpers = std::min<size_t>(wanted - 1, tasks > 1 ? tasks - 1 : 0);
        for (size_t h = 0; h < helpers; ++h) {
            int openError = ZIP_ER_OK;
            zip_t* handle = zip_open(m_archivePath.c_str(), ZIP_RDONLY, &openError);
            if (handle == nullptr) break;
            try {
                m_threads.emplace_back([this, handle] { work(handle); });
            } catch (const std::system_error&) {
                zip_discard(handle);
                break;
            }
            m_handles.push_back(handle);
        }
    }

    // Takes units until none is left.
    void work(zip_t* handle) {
        Scratch scratch;
        std::unique_ptr<EntryLog> log;  // kept for the next entry while it stays empty
        ParentCache folders(m_root, false);
        // Where the streamed files are, when they are still to be moved.
        std::optional<ParentCache> sources;
        if (m_plan.scratch != nullptr) sources.emplace(*m_plan.scratch, false);
        for (size_t u = m_next++; u < m_units.size(); u = m_next++) {
            for (size_t t = m_units[u].first; t < m_units[u].end; ++t) {
                m_plan.tasks[t].ForEachIndex([&](zip_uint64_t index) {
                    write(handle, index, folders, sources ? &*sources : nullptr, scratch, log);
                });
            }
        }
    }

    // Writes one entry, unless it comes after the first failure known so far: its outcome no
    // longer matters then.
    void write(zip_t* handle, zip_uint64_t index, ParentCache& folders, ParentCache* sources, Scratch& scratch,
               std::unique_ptr<EntryLog>& spare) {
        const auto i = static_cast<size_t>(index);
        if (i > m_firstFailure.load()) return;
        const StreamedFile* streamed = i < m_plan.streamed.size() ? m_plan.streamed[i] : nullptr;
        if (streamed != nullptr && PlaceStreamed(*m_plan.entries[i], folders, sources, m_plan.creationMask)) {
            platform::CrashPoint("extracted-entry");
            return;
        }
        // The entry's lines follow those its plan logged, if any; no other worker takes it.
        std::unique_ptr<EntryLog>& kept = m_plan.logs[i];
        if (!kept && !spare) spare = std::make_unique<EntryLog>(m_outer);
        EntryLog& log = kept ? *kept : *spare;
        auto written = WriteEntry(log, handle, index, m_archivePath, *m_plan.entries[i], folders, scratch);
        if (!kept && !spare->Empty()) kept = std::move(spare);
        if (!written) {
            m_plan.failures[i] = std::make_unique<Error>(std::move(written.error()));
            size_t seen = m_firstFailure.load();
            while (i < seen && !m_firstFailure.compare_exchange_weak(seen, i)) {
            }
        }
        // Where the crash tests end the process half-way through an archive.
        platform::CrashPoint("extracted-entry");
    }

    const Context& m_outer;
    ArchivePlan& m_plan;
    const std::vector<Unit> m_units;
    const std::string& m_archivePath;
    const platform::Folder& m_root;
    std::atomic<size_t> m_next{0};
    std::atomic<size_t> m_firstFailure;
    std::vector<std::thread> m_threads;
    std::vector<zip_t*> m_handles;
};

}  // namespace

size_t WriteFiles(const Context& ctx, ArchivePlan& plan, zip_t* archive, const std::string& archivePath,
                  const platform::Folder& root) {
    const size_t largeCount = orderLargestFirst(plan.tasks);
    Pool pool(ctx, plan, unitsOf(plan.tasks.size(), largeCount), archivePath, root);
    return pool.Run(archive);
}

}  // namespace launcher::archive
