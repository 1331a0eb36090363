#include "net/download.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/path.h"
#include "core/quote.h"
#include "net/client.h"
#include "net/resume.h"
#include "platform/file.h"

namespace launcher::net {

std::size_t DownloadProgressTracker::Write(std::span<const std::byte> chunk) {
    Add(chunk.size());
    return chunk.size();
}

void DownloadProgressTracker::Add(std::uint64_t count) {
    Current += count;
    if (Current < m_reported) return;
    m_reported = Current;
    if (Progress) Progress(Current, Total);
}

namespace {

// The bytes gathered before each write to the file. Writing the pieces TLS hands over (16 KiB
// at most) one by one costs the page cache about half as much again as 128 KiB at a time, on
// the thread that also receives and decrypts the body. Larger writes were slower again on
// Linux 6.18's ext4, whose page cache then takes them into large folios.
constexpr std::size_t kWriteSize = 128 * 1024;
constexpr std::size_t kBufferSize = kWriteSize + ChunkSize;

// Where the final response goes: the status decides, then the folder is made, the declared
// length is held against the free space there, the file is made, and each chunk passes the
// tracker before it reaches the file. The tracker hears of chunks of up to ChunkSize bytes
// (TLS hands over pieces of 16 KiB at most, and two of them make one event), and of what is
// left whenever the connection has no more for now; the file is written about kWriteSize bytes
// at a time and at the end. The error texts are the download's own, complete with their line feed,
// except the refusal for want of disk space, which has none.
class FileSink : public BodySink {
public:
    FileSink(Context& ctx, const std::string& path, const std::string& url, DownloadProgressTracker* tracker,
             const DownloadOptions& options)
        : m_ctx(ctx), m_path(path), m_url(url), m_tracker(tracker),
          m_trackerBase(tracker != nullptr ? tracker->Current : 0), m_expectedSize(options.expectedSize),
          m_observers(options.observers) {}

    ~FileSink() override { close(); }
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    Result<void> Begin(const ResponseHead& head) override {
        // A resumed request that the server answers with the rest of the body continues the
        // file; any other answer to it starts the file over.
        if (m_resumeFrom > 0 && head.status == 206) {
            if (auto resumed = continueAt(head); resumed) return {};
        }
        if (head.status != 200) {
            return Fail(fmt::format("failed to download file {} to {}: bad status: {}\n", m_url, m_path, head.statusText));
        }
        if (m_file.IsOpen()) {
            m_ctx.Log(LogLevel::Warning, fmt::format("download of {} starts over from the beginning", m_url));
            m_buffered = 0;
            close();
        }
        m_unreported = 0;
        // A body declared larger than the file is known to be is not taken at all.
        if (m_expectedSize && head.contentLength >= 0 &&
            static_cast<std::uint64_t>(head.contentLength) > *m_expectedSize) {
            return Fail(tooLarge(*m_expectedSize));
        }
        const std::string folder = path::Dir(m_path);
        if (auto made = platform::MakeDirs(folder, 0750); !made) {
            return Fail(fmt::format("failed to create a directory {}: {}\n", folder, made.error().Message()));
        }
        if (auto room = checkFreeSpace(folder, head.contentLength); !room) return room;
        auto opened = platform::File::Open(m_path, platform::OpenMode::CreateTruncate(0666).WithRead());
        if (!opened) {
            return Fail(fmt::format("failed to create a file downloaded {} to {}: {}\n", m_url, m_path,
                                    opened.error().Message()));
        }
        m_file = std::move(*opened);
        m_written = 0;
        for (FileObserver* observer : m_observers) observer->Restart();
        m_length = head.contentLength;
        m_validator = ResumeValidator(head);
        if (m_tracker != nullptr) {
            // The tracker may count several downloads; this one starts over from its own start.
            m_tracker->RestartAt(m_trackerBase);
            m_tracker->Total = static_cast<std::uint64_t>(head.contentLength);
        }
        return {};
    }

    // What a resumed request sends: the range from the bytes written on, guarded by the first
    // response's validator, so that a file changed on the server is sent whole instead.
    // Nothing when the download cannot resume (no validator, nothing written yet).
    std::vector<std::string> ResumeHeaders() {
        m_resumeFrom = 0;
        if (!m_file.IsOpen() || m_written == 0 || m_validator.empty()) return {};
        m_resumeFrom = m_written;
        return {fmt::format("Range: bytes={}-", m_written), "If-Range: " + m_validator};
    }

    std::uint64_t Written() const { return m_written; }
    // The declared length of the whole body, -1 when it was not declared.
    std::int64_t Length() const { return m_length; }

    // The tracker hears of every byte before the file gets it, and of at most ChunkSize bytes
    // at once.
    // The file is written once a report leaves kWriteSize bytes or more gathered, so that the
    // writes do not cut the chunks the tracker hears of; the buffer holds one chunk more than
    // that for the bytes still unreported.
    // A chunk that would take the body past its bound is refused whole, so the file never
    // holds more than the bound.
    Result<void> Write(std::span<const std::byte> chunk) override {
        if (const std::uint64_t bound = this->bound(); chunk.size() > bound - std::min(bound, m_written)) {
            return Fail(tooLarge(bound));
        }
        if (!m_buffer) m_buffer = std::make_unique_for_overwrite<std::byte[]>(kBufferSize);
        while (!chunk.empty()) {
            const std::span<const std::byte> piece = chunk.first(std::min(chunk.size(), ChunkSize));
            chunk = chunk.subspan(piece.size());
            if (m_unreported + piece.size() > ChunkSize) report();
            if (m_buffered + piece.size() > kBufferSize) {
                report();
                if (auto flushed = flush(); !flushed) return flushed;
            }
            std::memcpy(m_buffer.get() + m_buffered, piece.data(), piece.size());
            m_buffered += piece.size();
            m_written += piece.size();
            m_unreported += piece.size();
            if (m_unreported >= ChunkSize) report();
            if (m_unreported == 0 && m_buffered >= kWriteSize) {
                if (auto flushed = flush(); !flushed) return flushed;
            }
        }
        return {};
    }

    Result<void> CaughtUp() override {
        report();
        return {};
    }

    // The body is complete: what is left is reported and written.
    Result<void> Finish() {
        report();
        return flush();
    }

    Error copyFailure(const Error& cause) const {
        return Error(fmt::format("failed to write a file downloaded {} to {}: {}\n", m_url, m_path, cause.Message()),
                     cause.Code());
    }

    // Closes the file once the transfer is over, with what is gathered written first; a failed
    // write or close is logged and changes nothing (a failure that decides the outcome has
    // come from Write or Finish before).
    void close() {
        if (!m_file.IsOpen()) return;
        // What the tracker has not heard of (the last piece of a cancelled body) is left out,
        // so the file holds exactly what was reported.
        m_buffered -= std::min<std::size_t>(m_buffered, m_unreported);
        m_unreported = 0;
        if (auto flushed = flush(); !flushed) m_ctx.Log(LogLevel::Error, flushed.error().Message());
        if (auto closed = m_file.Close(); !closed) {
            m_ctx.Log(LogLevel::Error, fmt::format("error closing file: {}\n", closed.error().Message()));
        }
    }

private:
    // The most the body may bring: the expected size or the declared length, whichever is
    // smaller, when either is known.
    std::uint64_t bound() const {
        std::uint64_t bound = m_expectedSize.value_or(UINT64_MAX);
        if (m_length >= 0) bound = std::min(bound, static_cast<std::uint64_t>(m_length));
        return bound;
    }

    Error tooLarge(std::uint64_t bound) const {
        return copyFailure(Error(fmt::format("response body exceeds the expected size of {} bytes", bound)));
    }

    void report() {
        if (m_unreported == 0) return;
        if (m_tracker != nullptr) m_tracker->Add(m_unreported);
        m_unreported = 0;
    }

    Result<void> flush() {
        if (m_buffered == 0) return {};
        const std::size_t size = std::exchange(m_buffered, 0);
        if (auto written = m_file.WriteAll(m_buffer.get(), size); !written) return Fail(copyFailure(written.error()));
        for (FileObserver* observer : m_observers) observer->Appended({m_buffer.get(), size});
        return {};
    }

    // Takes a 206 answer to a resumed request when it carries on exactly where the file ends
    // and describes the same whole body; false leaves the answer to be taken as a new start.
    bool continueAt(const ResponseHead& head) {
        const std::optional<ContentRange> range = ParseContentRange(head.contentRange);
        if (!range || range->first != m_resumeFrom) return false;
        if (m_length >= 0 && range->total >= 0 && range->total != m_length) return false;
        if (range->total >= 0) m_length = range->total;
        m_ctx.Log(LogLevel::Info, fmt::format("download of {} resumes at byte {}", m_url, range->first));
        return true;
    }

    // Refuses a declared length that the folder's file system has no room for, before the file
    // is made. Without a declared length there is nothing to compare; when the free space
    // cannot be read the download goes ahead and the write itself fails if the disk fills up.
    Result<void> checkFreeSpace(const std::string& folder, std::int64_t declared) {
        if (declared < 0) return {};
        auto available = platform::FreeSpace(folder);
        if (!available) {
            m_ctx.Log(LogLevel::Warning, fmt::format("cannot check free disk space: {}", available.error().Message()));
            return {};
        }
        const auto need = static_cast<std::uint64_t>(declared);
        if (need > *available) {
            return Fail(fmt::format("not enough disk space: need {} bytes, have {} bytes", need, *available));
        }
        return {};
    }

    Context& m_ctx;
    const std::string& m_path;
    const std::string& m_url;
    DownloadProgressTracker* m_tracker;
    platform::File m_file;
    std::uint64_t m_trackerBase;
    std::optional<std::uint64_t> m_expectedSize;
    const std::vector<FileObserver*>& m_observers;
    // Bytes taken from the response bodies so far: those in the file and those gathered.
    std::uint64_t m_written = 0;
    std::unique_ptr<std::byte[]> m_buffer;  // kBufferSize bytes once the first chunk comes
    std::size_t m_buffered = 0;             // of them, those not yet written to the file
    std::uint64_t m_unreported = 0;         // bytes taken but not yet reported to the tracker
    std::int64_t m_length = -1;
    std::string m_validator;        // ETag (strong) or Last-Modified of the response
    std::uint64_t m_resumeFrom = 0;  // the range asked for by the request under way
};

// Removes what stands at path (a file, a link or an empty folder) so the download never
// writes through it.
Result<void> removeOld(Context& ctx, const std::string& path) {
    if (auto info = platform::Lstat(path); !info) {
        if (IsNotExist(info.error())) return {};
        std::string message = "failed to check if file exists: " + info.error().Message();
        ctx.Log(LogLevel::Error, message);
        return Fail(std::move(message));
    }
    if (auto removed = platform::Remove(path); !removed) {
        return Fail(fmt::format("failed to remove file {}: {}", path, removed.error().Message()));
    }
    return {};
}

}  // namespace

namespace {

// Waits before the next attempt; false when a cancellation came meanwhile.
bool waitBeforeRetry(std::chrono::milliseconds delay, const std::vector<const CancelToken*>& cancel) {
    auto cancelled = [&] {
        return std::any_of(cancel.begin(), cancel.end(), [](const CancelToken* t) { return t && t->IsCancelled(); });
    };
    const auto until = std::chrono::steady_clock::now() + delay;
    while (std::chrono::steady_clock::now() < until) {
        if (cancelled()) return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(20), until - std::chrono::steady_clock::now()));
    }
    return !cancelled();
}

}  // namespace

Result<void> DownloadFile(Context& ctx, const std::string& path, const std::string& url,
                          DownloadProgressTracker* tracker, const DownloadOptions& options) {
    if (auto removed = removeOld(ctx, path); !removed) return removed;

    auto fail = [&](Error error) -> Result<void> {
        ctx.Log(LogLevel::Error, error.Message());
        return Fail(std::move(error));
    };

    FileSink sink(ctx, path, url, tracker, options);
    RequestOptions request{.caFile = options.caFile,
                           .headers = {},
                           .cancel = {&ctx.Cancellation(), options.cancel},
                           .connectTimeout = options.connectTimeout,
                           .stallTimeout = options.stallTimeout};
    std::chrono::milliseconds delay = options.firstRetryDelay;
    for (int attempt = 0;; ++attempt) {
        request.headers = sink.ResumeHeaders();
        auto head = Stream(url, request, sink);
        if (head) {
            if (auto finished = sink.Finish(); !finished) {
                sink.close();
                return fail(std::move(finished.error()));
            }
            // A body shorter than declared is not a whole file, however the connection ended.
            const std::int64_t length = sink.Length();
            if (length >= 0 && sink.Written() != static_cast<std::uint64_t>(length)) {
                sink.close();
                return fail(Error(fmt::format("failed to write a file downloaded {} to {}: received {} of {} bytes\n",
                                              url, path, sink.Written(), length)));
            }
            sink.close();
            return {};
        }

        RequestFailure& failed = head.error();
        // A body that broke off after some of it arrived is asked for again from where it
        // stopped, a few times, waiting longer each time; so is one whose resumption failed
        // to connect. Refusals (a bad status, a full disk) and cancellations are final.
        const bool broke = failed.stage == RequestStage::Read || (failed.stage == RequestStage::Send && attempt > 0);
        if (broke && !Is(failed.cause, ErrorCode::Canceled) && sink.Written() > 0 && attempt < options.retries &&
            waitBeforeRetry(delay, request.cancel)) {
            ctx.Log(LogLevel::Warning, fmt::format("download of {} broke off after {} bytes ({}); trying again",
                                                   url, sink.Written(), failed.cause.Message()));
            delay *= 2;
            continue;
        }
        // The file is closed before the outcome is told.
        sink.close();
        switch (failed.stage) {
            case RequestStage::Sink:
                return fail(std::move(failed.cause));
            case RequestStage::Read:
                return fail(sink.copyFailure(failed.cause));
            case RequestStage::Create:
            case RequestStage::Send:
                break;
        }
        Error cause = std::move(failed.cause);
        if (failed.trustStoreFailed && !options.caFile.empty()) {
            cause = Error("Get " + Quote(url) + ": cannot load the trust anchors in " + options.caFile);
        }
        return fail(Error(fmt::format("failed to send a HTTP GET request: {}\n", cause.Message()), cause.Code()));
    }
}

}  // namespace launcher::net
