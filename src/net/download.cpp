#include "net/download.h"

#include <optional>

#include <fmt/format.h>

#include "core/path.h"
#include "core/quote.h"
#include "net/client.h"
#include "platform/file.h"

namespace launcher::net {

std::size_t DownloadProgressTracker::Write(std::span<const std::byte> chunk) {
    Current += chunk.size();
    if (Current < m_reported) return chunk.size();
    m_reported = Current;
    if (Progress) Progress(Current, Total);
    return chunk.size();
}

namespace {

// Where the final response goes: the status decides, then the folder is made, the declared
// length is held against the free space there, the file is made, and each chunk passes the
// tracker before it reaches the file. The error texts are the download's own, complete with
// their line feed, except the refusal for want of disk space, which has none.
class FileSink : public BodySink {
public:
    FileSink(Context& ctx, const std::string& path, const std::string& url, DownloadProgressTracker* tracker)
        : m_ctx(ctx), m_path(path), m_url(url), m_tracker(tracker) {}

    ~FileSink() override { close(); }
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    Result<void> Begin(const ResponseHead& head) override {
        if (head.status != 200) {
            return Fail(fmt::format("failed to download file {} to {}: bad status: {}\n", m_url, m_path, head.statusText));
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
        if (m_tracker != nullptr) m_tracker->Total = static_cast<std::uint64_t>(head.contentLength);
        return {};
    }

    Result<void> Write(std::span<const std::byte> chunk) override {
        if (m_tracker != nullptr) m_tracker->Write(chunk);
        if (auto written = m_file.WriteAll(chunk.data(), chunk.size()); !written) {
            return Fail(copyFailure(written.error()));
        }
        return {};
    }

    Error copyFailure(const Error& cause) const {
        return Error(fmt::format("failed to write a file downloaded {} to {}: {}\n", m_url, m_path, cause.Message()),
                     cause.Code());
    }

    // Closes the file once the transfer is over; a failed close is logged and changes nothing.
    void close() {
        if (!m_file.IsOpen()) return;
        if (auto closed = m_file.Close(); !closed) {
            m_ctx.Log(LogLevel::Error, fmt::format("error closing file: {}\n", closed.error().Message()));
        }
    }

private:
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

Result<void> DownloadFile(Context& ctx, const std::string& path, const std::string& url,
                          DownloadProgressTracker* tracker, const DownloadOptions& options) {
    if (auto removed = removeOld(ctx, path); !removed) return removed;

    auto fail = [&](Error error) -> Result<void> {
        ctx.Log(LogLevel::Error, error.Message());
        return Fail(std::move(error));
    };

    FileSink sink(ctx, path, url, tracker);
    const RequestOptions request{options.caFile, {}, {&ctx.Cancellation(), options.cancel}};
    auto head = Stream(url, request, sink);
    // The file is closed before the outcome is told.
    sink.close();
    if (head) return {};

    RequestFailure& failed = head.error();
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

}  // namespace launcher::net
