// The one download routine of the launcher and the progress counter it feeds.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/context.h"
#include "config/config.h"
#include "core/cancel.h"
#include "core/error.h"
#include "net/client.h"

namespace launcher::net {

// Counts the bytes of one download and reports them after each chunk. The caller owns it and
// uses it for one download at a time; the download never resets Current.
class DownloadProgressTracker {
public:
    std::uint64_t Current = 0;
    // The download overwrites it with the response's declared length before any data flows;
    // an undeclared length reads as 18446744073709551615.
    std::uint64_t Total = 0;
    std::function<void(std::uint64_t current, std::uint64_t total)> Progress;

    // Counts the chunk, reports (Current, Total) and takes the whole chunk; it never fails and
    // keeps none of the bytes. A figure below the highest one reported already is not
    // reported, so the progress shown never goes back after a download starts over.
    std::size_t Write(std::span<const std::byte> chunk);
    // The same for a chunk of `count` bytes that the caller keeps.
    void Add(std::uint64_t count);

    // The download starts over from `current` bytes (a resumed or restarted body).
    void RestartAt(std::uint64_t current) { Current = current; }

private:
    std::uint64_t m_reported = 0;
};

// Hears of a download's bytes in file order as they reach the file, on the download's thread:
// since its last Restart it has been told exactly what the file holds once the download
// succeeds (after a failed one, a beginning of what the file holds). A body that resumes
// continues where the file ends; one that starts over calls Restart first. Each call must
// return quickly, as the transfer waits for it.
class FileObserver {
public:
    virtual ~FileObserver() = default;
    // The file is new and empty (the first response, or a download that starts over).
    virtual void Restart() = 0;
    // `bytes` were appended to the file.
    virtual void Appended(std::span<const std::byte> bytes) = 0;
};

struct DownloadOptions {
    // A trust anchor (PEM) added to the system's for this download; empty for the system store
    // alone. Tests give their own throw-away authority here.
    std::string caFile = config::CaFile;
    // Aborts the transfer when cancelled, as the context's own cancellation does.
    const CancelToken* cancel = nullptr;
    // How often a body that breaks off is asked for again, and the wait before the first
    // such request (doubled before each further one).
    int retries = 4;
    std::chrono::milliseconds firstRetryDelay{500};
    // The size the file is known to have (the catalogue's), when it is known. The download
    // takes at most this many bytes, or the declared length when that is smaller.
    std::optional<std::uint64_t> expectedSize = std::nullopt;
    // The bounds on each request's waits (see ConnectTimeout in net/client.h): a body that
    // brings no byte for stallTimeout breaks off, and the resumption rules take over.
    std::chrono::milliseconds connectTimeout = ConnectTimeout;
    std::chrono::milliseconds stallTimeout = DownloadStallTimeout;
    // Told of the file's bytes as they are written, in this order (say, a digest computed in
    // the same pass, and an extraction that follows the file as it grows).
    std::vector<FileObserver*> observers = {};
};

// Fetches url over HTTPS (every redirect too, certificates verified) into the file at path,
// replacing whatever stood there. A declared length larger than the free space of the file
// system that holds the target's folder fails with "not enough disk space: need N bytes, have
// M bytes" before the file is made. The body streams to the file through a 32 KiB buffer, and
// each chunk goes through the tracker, when there is one, before it reaches the file.
//
// The body is bounded: at most options.expectedSize bytes, or the declared length (the
// Content-Length, or the Content-Range total of a resumed body) when that is smaller. A
// declared length above options.expectedSize is refused before the file is made, and a body
// that brings more than the bound is stopped before its first byte past it reaches the file;
// both fail with "... response body exceeds the expected size of N bytes". Neither is retried.
//
// A body that breaks off (a reset connection, a body cut short, no byte for the stall bound)
// is asked for again up to options.retries times, waiting longer each time: with a range
// request from the bytes already written, guarded by the first response's validator
// (If-Range with its strong ETag, else its Last-Modified), whose 206 answer continues the file.
// A server that answers with the whole body (200) starts the file over, and the progress
// reported stays where it was until the count passes it. Without a validator the download starts over. A body that still ends early fails,
// and so does one whose length differs from the declared one, leaving the partial file. ctx
// logs failures; cancelling ctx (or options.cancel) aborts the transfer and any wait.
Result<void> DownloadFile(Context& ctx, const std::string& path, const std::string& url,
                    DownloadProgressTracker* tracker, const DownloadOptions& options = {});

}  // namespace launcher::net
