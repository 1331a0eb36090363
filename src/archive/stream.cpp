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
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "archive/archive.h"
#include "platform/file.h"
#include "platform/folder.h"

namespace launcher::archive {

namespace {

// The most the reader takes from the file at once.
constexpr size_t kReadSize = 256 * 1024;
// The prefix of the scratch folder's files.
constexpr std::string_view kScratchPrefix = ".stream-";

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

    void Run();
    Pass Follow(const platform::Folder& scratch);
    bool TakeEntry(::archive* reader, ::archive_entry* entry, const platform::Folder& scratch);
    la_ssize_t Read(::archive* reader, const void** data);
    // Whether the pass's generation is still the file's.
    bool Current() {
        std::lock_guard lock(mutex);
        return !abandoned && generation == following;
    }
    void Forget(const platform::Folder& scratch);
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

// Writes one file entry into the scratch folder; false ends the pass (the reason in `stopped`).
bool StreamedExtraction::State::TakeEntry(::archive* reader, ::archive_entry* entry, const platform::Folder& scratch) {
    auto temp = scratch.CreateTemp(kScratchPrefix, 0600);
    if (!temp) {
        stopped = temp.error().Message();
        return false;
    }
    // The name in UTF-8, as the central directory's is read (libzip's guess: UTF-8 when flagged
    // or valid, else code page 437).
    const char* name = archive_entry_pathname_utf8(entry);
    StreamedFile streamed{.name = name != nullptr ? name : "",
                          .size = 0,
                          .crc = 0,
                          .file = temp->name};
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
        if (auto written = temp->file.WriteAll(block, length); !written) {
            stopped = written.error().Message();
            break;
        }
        streamed.crc = libdeflate_crc32(streamed.crc, block, length);
        streamed.size += length;
    }
    if (whole) {
        // Every file's writeback starts as soon as it is written, small ones too: the download
        // leaves time for it, and the flush before the swap then finds little left to write.
        temp->file.StartWriteback();
        if (auto closed = temp->file.Close(); !closed) {
            stopped = closed.error().Message();
            whole = false;
        }
    }
    if (!whole) {
        (void)temp->file.Close();
        (void)scratch.RemoveChild(temp->name);
        return false;
    }
    result.entries.emplace_back(std::move(streamed));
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

// Drops what an earlier pass wrote.
void StreamedExtraction::State::Forget(const platform::Folder& scratch) {
    for (const auto& entry : result.entries) {
        if (entry) (void)scratch.RemoveChild(entry->file);
    }
    result.entries.clear();
    stopped.clear();
}

void StreamedExtraction::State::Run() {
    if (auto made = platform::MakeDirs(result.folder, 0700); !made) {
        stopped = made.error().Message();
        return;
    }
    auto scratch = platform::Folder::Open(result.folder);
    if (!scratch) {
        stopped = scratch.error().Message();
        return;
    }
    for (;;) {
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
            Forget(*scratch);
            continue;
        }
        // Read as far as it goes: done, unless the file starts over before it ends.
        std::unique_lock lock(mutex);
        waitIdle(lock, [&] { return abandoned || ended || generation != following; });
        if (abandoned || ended) break;
        lock.unlock();
        Forget(*scratch);
    }
    std::lock_guard lock(mutex);
    if (abandoned) Forget(*scratch);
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
