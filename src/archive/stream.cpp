// Extraction that follows an archive while it arrives: libarchive's streaming zip reader takes
// the entries from their local headers, and each file entry's data goes into a new file of the
// scratch folder, with its size and CRC-32 kept for the central directory's check at the end
// (archive.cpp). The reader sees the file only as far as its writer has told of it.
#include <archive.h>
#include <archive_entry.h>
#include <libdeflate.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "archive/archive.h"
#include "archive/archive_internal.h"
#include "core/path.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "platform/process.h"

namespace launcher::archive {

namespace {

// The most the reader takes from the file at once.
constexpr size_t kReadSize = 256 * 1024;

// How one pass over the file ended.
enum class Pass {
    Read,       // to the end of the local entries (or to where the reader could not go on)
    Restarted,  // the file started over under it
    Abandoned,
};

}  // namespace

struct StreamedExtraction::State {
    State(std::string archivePath, std::string scratch) : path(std::move(archivePath)) {
        result.folder = std::move(scratch);
    }

    // The writer's side, under the lock.
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t size = 0;        // bytes the file holds, as the writer told
    std::uint64_t generation = 0;  // how often the file started over
    bool ended = false;            // no more bytes come
    bool abandoned = false;
    // The reader has taken every byte it was told of (or stopped, or ended) and waits for news.
    std::condition_variable settled;
    bool idle = false;

    // The reader's own, and after the thread ends the caller's.
    const std::string path;
    StreamedEntries result;
    std::string stopped;  // why the reader stopped before the last local entry, if it did
    std::thread thread;

    // The pass under way: its generation, the file it reads and how far it has read (the
    // offset under the lock).
    std::uint64_t following = 0;
    platform::File file;
    std::uint64_t offset = 0;
    std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kReadSize);

    // The folder that holds the last file written, kept open (the files of one folder mostly
    // follow each other), and its path below the scratch folder.
    std::optional<platform::Folder> parent;
    std::string parentKey;

    void Run();
    Pass Follow(const platform::Folder& scratch);
    bool TakeEntry(::archive* reader, ::archive_entry* entry, const platform::Folder& scratch);
    const platform::Folder* ParentOf(const std::vector<std::string>& elements, const platform::Folder& scratch);
    la_ssize_t Read(::archive* reader, const void** data);
    // Whether the pass's generation is still the file's.
    bool Current() {
        std::lock_guard lock(mutex);
        return !abandoned && generation == following;
    }
    void Forget(std::optional<platform::Folder>& scratch);
    // Waits, the lock held, until `ready`, telling Settle that the reader is idle meanwhile.
    // A wake-up that is not for it (bytes told while it waits for a restart or the end, say)
    // leaves it idle again.
    template <typename Ready>
    void waitIdle(std::unique_lock<std::mutex>& lock, Ready ready) {
        while (!ready()) {
            idle = true;
            settled.notify_all();
            changed.wait(lock);
        }
        idle = false;
    }
};

la_ssize_t StreamedExtraction::State::Read(::archive* reader, const void** data) {
    std::uint64_t available = 0;
    {
        std::unique_lock lock(mutex);
        waitIdle(lock, [&] { return abandoned || generation != following || size > offset || ended; });
        if (abandoned || generation != following) {
            archive_set_error(reader, ECANCELED, "the archive started over");
            return ARCHIVE_FATAL;
        }
        available = size - std::min(size, offset);
    }
    if (available == 0) return 0;  // the end of the whole file
    const size_t wanted = static_cast<size_t>(std::min<std::uint64_t>(available, kReadSize));
    size_t got = 0;
    while (got < wanted) {
        auto n = file.Read(buffer.get() + got, wanted - got);
        if (!n) {
            archive_set_error(reader, EIO, "%s", n.error().Message().c_str());
            return ARCHIVE_FATAL;
        }
        if (*n == 0) break;
        got += *n;
    }
    // Fewer bytes than told of: the file was cut under the reader, so it is starting over.
    if (got < wanted) {
        archive_set_error(reader, ECANCELED, "the archive started over");
        return ARCHIVE_FATAL;
    }
    {
        std::lock_guard lock(mutex);
        offset += got;
    }
    *data = buffer.get();
    return static_cast<la_ssize_t>(got);
}

// The folder a file of these path elements goes into, walked to from the scratch folder and made
// where missing (the folders it makes are recorded); null when a file stands in a folder's
// place. Nothing here follows a link, and the stream makes none.
const platform::Folder* StreamedExtraction::State::ParentOf(const std::vector<std::string>& elements,
                                                          const platform::Folder& scratch) {
    std::string key;
    for (size_t i = 0; i + 1 < elements.size(); ++i) {
        if (i > 0) key += path::Separator;
        key += elements[i];
    }
    if (key.empty()) return &scratch;
    if (parent && key == parentKey) return &*parent;
    parent.reset();
    const platform::Folder* current = &scratch;
    std::optional<platform::Folder> walked;
    for (size_t i = 0, at = 0; i + 1 < elements.size(); ++i) {
        at += elements[i].size();
        const bool existed = current->ChildInfo(elements[i]).has_value();
        auto child = current->OpenOrMakeChild(elements[i], 0700);
        if (!child) return nullptr;
        if (!existed) result.folders.push_back(key.substr(0, at));
        ++at;  // the separator
        walked = std::move(*child);
        current = &*walked;
    }
    parent = std::move(walked);
    parentKey = std::move(key);
    return &*parent;
}

// Writes one file entry at its place in the scratch folder; false ends the pass (the reason in
// `stopped`). An entry it cannot place is not streamed and the pass goes on.
bool StreamedExtraction::State::TakeEntry(::archive* reader, ::archive_entry* entry, const platform::Folder& scratch) {
    // The name in UTF-8, as the central directory's is read (libzip's guess: UTF-8 when flagged
    // or valid, else code page 437), placed by the extraction's own rule.
    const char* name = archive_entry_pathname_utf8(entry);
    auto elements = name != nullptr ? NameElements(result.folder, name) : std::nullopt;
    const platform::Folder* folder = elements ? ParentOf(*elements, scratch) : nullptr;
    // Never over anything already there: an earlier entry of the same name keeps its place. The
    // bits are those of an entry of mode 0644, the most common (the umask applies, as to every
    // new file); the scratch folder itself is the user's alone.
    std::optional<platform::File> created;
    if (folder != nullptr) {
        if (auto made = folder->CreateChild(elements->back(), 0644); made) created = std::move(*made);
    }
    if (!created) {
        result.entries.emplace_back();
        return true;
    }
    platform::File file = std::move(*created);
    StreamedFile streamed{.name = name, .size = 0, .crc = 0};
    bool whole = false;
    for (;;) {
        const void* block = nullptr;
        size_t length = 0;
        la_int64_t at = 0;
        const int r = archive_read_data_block(reader, &block, &length, &at);
        if (r == ARCHIVE_EOF) {
            whole = true;
            break;
        }
        if (r != ARCHIVE_OK) {
            stopped = archive_error_string(reader) != nullptr ? archive_error_string(reader) : "unreadable entry data";
            break;
        }
        // libarchive may end an entry with an empty block (and no address), which libdeflate
        // would take as the start of a new checksum.
        if (length == 0) continue;
        // A zip entry's data has no holes; a block anywhere but at the end is not followed.
        if (at < 0 || static_cast<std::uint64_t>(at) != streamed.size) {
            stopped = "entry data out of order";
            break;
        }
        if (auto written = file.WriteAll(block, length); !written) {
            stopped = written.error().Message();
            break;
        }
        streamed.crc = libdeflate_crc32(streamed.crc, block, length);
        streamed.size += length;
    }
    if (whole) {
        // Every file's writeback starts as soon as it is written, small ones too: the download
        // leaves time for it, and the flush before the swap then finds little left to write.
        file.StartWriteback();
        if (auto closed = file.Close(); !closed) {
            stopped = closed.error().Message();
            whole = false;
        }
    }
    if (!whole) {
        (void)file.Close();
        (void)folder->RemoveChild(elements->back());
        return false;
    }
    result.entries.emplace_back(std::move(streamed));
    // Where the crash tests end the process while the download still runs.
    platform::CrashPoint("streamed-entry");
    return true;
}

Pass StreamedExtraction::State::Follow(const platform::Folder& scratch) {
    auto opened = platform::File::Open(path, platform::OpenMode::Read());
    if (!opened) {
        stopped = opened.error().Message();
        return Pass::Read;
    }
    file = std::move(*opened);
    std::unique_ptr<::archive, decltype(&archive_read_free)> reader(archive_read_new(), archive_read_free);
    if (!reader || archive_read_support_format_zip_streamable(reader.get()) != ARCHIVE_OK ||
        archive_read_open(
            reader.get(), this, nullptr,
            [](::archive* a, void* state, const void** data) { return static_cast<State*>(state)->Read(a, data); },
            nullptr) != ARCHIVE_OK) {
        stopped = reader && archive_error_string(reader.get()) != nullptr ? archive_error_string(reader.get())
                                                                          : "cannot read the archive as it arrives";
        return Current() ? Pass::Read : Pass::Restarted;
    }
    for (;;) {
        // Once the file is complete, the entries not yet begun are left to the extraction from
        // the whole file, which takes them on several workers at once; the stream is one thread.
        {
            std::lock_guard lock(mutex);
            if (ended) break;
        }
        ::archive_entry* entry = nullptr;
        const int r = archive_read_next_header(reader.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        // A warning (a name the locale cannot show, say) leaves the entry readable; its name
        // then differs from the directory's and the entry is extracted again.
        if (r < ARCHIVE_WARN) {
            stopped = archive_error_string(reader.get()) != nullptr ? archive_error_string(reader.get())
                                                                    : "unreadable local header";
            break;
        }
        if (archive_entry_filetype(entry) != AE_IFREG) {
            result.entries.emplace_back();
            continue;
        }
        if (!TakeEntry(reader.get(), entry, scratch)) break;
    }
    (void)file.Close();
    if (!Current()) {
        std::lock_guard lock(mutex);
        return abandoned ? Pass::Abandoned : Pass::Restarted;
    }
    return Pass::Read;
}

// Drops whatever the scratch folder holds (an earlier pass's files, or an interrupted
// install's): the folder is made again, empty, and opened into `scratch` (left empty, the
// reason in `stopped`, when that fails).
void StreamedExtraction::State::Forget(std::optional<platform::Folder>& scratch) {
    parent.reset();
    parentKey.clear();
    scratch.reset();
    result.entries.clear();
    result.folders.clear();
    stopped.clear();
    if (auto removed = platform::RemoveTree(result.folder); !removed) {
        stopped = removed.error().Message();
        return;
    }
    if (auto made = platform::MakeDirs(result.folder, 0700); !made) {
        stopped = made.error().Message();
        return;
    }
    if (auto opened = platform::Folder::Open(result.folder); opened) {
        scratch = std::move(*opened);
    } else {
        stopped = opened.error().Message();
    }
}

void StreamedExtraction::State::Run() {
    // What the stream does not take before the download ends, the workers take after it; the
    // download and the window must not wait for it.
    platform::LowerThisThreadPriority();
    // Whatever the folder holds (an interrupted install's files) goes first: everything in it
    // may end up in the destination.
    std::optional<platform::Folder> scratch;
    Forget(scratch);
    // Without its folder nothing is streamed; the extraction takes everything from the file.
    while (scratch) {
        // A pass begins once the file has bytes, and follows the generation it began in.
        {
            std::unique_lock lock(mutex);
            waitIdle(lock, [&] { return abandoned || ended || size > 0; });
            if (abandoned) break;
            following = generation;
            offset = 0;
        }
        const Pass pass = Follow(*scratch);
        if (pass == Pass::Abandoned) break;
        if (pass == Pass::Restarted) {
            Forget(scratch);
            continue;
        }
        // Read as far as it goes: done, unless the file starts over before it ends.
        std::unique_lock lock(mutex);
        waitIdle(lock, [&] { return abandoned || ended || generation != following; });
        if (abandoned || ended) break;
        lock.unlock();
        Forget(scratch);
    }
    parent.reset();
    std::lock_guard lock(mutex);
    if (abandoned) Forget(scratch);
    idle = true;
    settled.notify_all();
}

StreamedExtraction::StreamedExtraction(std::string archivePath, std::string scratch)
    : m_state(std::make_unique<State>(std::move(archivePath), std::move(scratch))) {
    try {
        m_state->thread = std::thread([state = m_state.get()] { state->Run(); });
    } catch (const std::system_error& e) {
        // Without a thread nothing is streamed; the extraction takes everything from the file.
        m_state->stopped = e.what();
    }
}

StreamedExtraction::~StreamedExtraction() {
    if (m_state && m_state->thread.joinable()) Abandon();
}

void StreamedExtraction::Grew(std::uint64_t size) {
    {
        std::lock_guard lock(m_state->mutex);
        m_state->size = size;
        m_state->idle = false;
    }
    m_state->changed.notify_one();
}

void StreamedExtraction::Restarted() {
    {
        std::lock_guard lock(m_state->mutex);
        m_state->size = 0;
        ++m_state->generation;
        m_state->idle = false;
    }
    m_state->changed.notify_one();
}

void StreamedExtraction::Settle() {
    if (!m_state->thread.joinable()) return;
    std::unique_lock lock(m_state->mutex);
    m_state->settled.wait(lock, [&] { return m_state->idle; });
}

StreamedEntries StreamedExtraction::Finish(Context& ctx) {
    {
        std::lock_guard lock(m_state->mutex);
        m_state->ended = true;
    }
    m_state->changed.notify_one();
    if (m_state->thread.joinable()) m_state->thread.join();
    if (!m_state->stopped.empty()) {
        ctx.Log(LogLevel::Debug, fmt::format("streamed extraction stopped after {} entries: {}",
                                             m_state->result.entries.size(), m_state->stopped));
    }
    return std::move(m_state->result);
}

void StreamedExtraction::Abandon() {
    {
        std::lock_guard lock(m_state->mutex);
        m_state->abandoned = true;
    }
    m_state->changed.notify_one();
    if (m_state->thread.joinable()) m_state->thread.join();
}

}  // namespace launcher::archive
