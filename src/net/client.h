// The launcher's one HTTPS client: a GET whose body is read into memory (the catalogue) and a
// GET whose body streams into a sink (downloads). Both share one set of rules: HTTPS only for
// the address and every redirect, certificates checked against the system's store plus an
// optional extra anchor, one redirect rule, and cancellation through CancelToken. client.cpp
// keeps those rules and words every failure; the backend behind backend.h only moves bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/cancel.h"
#include "core/error.h"

namespace launcher::net {

// The largest piece of a body that reaches a sink at once (the receive buffer's size).
inline constexpr std::size_t ChunkSize = 32 * 1024;
// How many redirects one request follows before it gives up.
inline constexpr int MaxRedirects = 10;

// The launcher's bounds on the waits of a request, the same for both backends. No request waits
// for ever on a server that accepts a connection and then says nothing: the connection (its TLS
// handshake included) is made within ConnectTimeout, and once the request has gone out a
// request that receives no byte at all (of the head or of the body) for its stall time fails.
// The catalogue's answers are small, so a catalogue that falls silent is given up after a few
// seconds (with its retries the page hears within about a minute); a download's body may
// pause for longer on a slow line before its resumption rules take over.
inline constexpr std::chrono::milliseconds ConnectTimeout = std::chrono::seconds(5);
inline constexpr std::chrono::milliseconds RequestStallTimeout = std::chrono::seconds(5);
inline constexpr std::chrono::milliseconds DownloadStallTimeout = std::chrono::seconds(30);

// The words of the two bounds: "no connection within 5 s" and "no data received for 30 s"
// (milliseconds when the bound is not whole seconds).
std::string ConnectTimeoutText(std::chrono::milliseconds bound);
std::string StallTimeoutText(std::chrono::milliseconds bound);

// True for the statuses whose Location a request follows: 301, 302, 303, 307 and 308, the
// redirect statuses browsers follow. Any other status, 304 and 300 included, is a final
// response even when it names a Location, and so is a redirect status without a Location.
bool IsFollowedRedirect(long status);

// Where a request failed, so that each caller can say it in its own words.
enum class RequestStage {
    Create,  // the request could not be made (for example a malformed URL)
    Send,    // no final response arrived (an address that is not HTTPS fails here, unsent)
    Read,    // the final response's head arrived but its body could not be read
    Sink,    // the sink refused the head or a chunk; the cause is the sink's own error
};

struct RequestFailure {
    RequestStage stage;
    // Send: "Get \"<url>\": <reason>"; Create, Read: the reason alone. It carries
    // ErrorCode::Canceled when a token ended the request.
    Error cause;
    // Set when the trust anchors could not be loaded (no request went out), so that a caller
    // can name them in its own words.
    bool trustStoreFailed = false;
};

struct RequestOptions {
    // Extra trust anchors (PEM), added to the system's store; empty adds none.
    std::string caFile = config::CaFile;
    // Request headers as "Name: value".
    std::vector<std::string> headers;
    // The request ends early when any of these is cancelled (null entries are skipped).
    std::vector<const CancelToken*> cancel;
    // The bounds on its waits (see ConnectTimeout); there is no limit on the whole exchange.
    std::chrono::milliseconds connectTimeout = ConnectTimeout;
    std::chrono::milliseconds stallTimeout = RequestStallTimeout;
};

// The head of the response that answers a request, after any redirects.
struct ResponseHead {
    long status = 0;
    // "404 Not Found": the status with the server's reason phrase, or the registered one when
    // the server sent none (HTTP/2).
    std::string statusText;
    // The declared length of the body, -1 when there is none.
    std::int64_t contentLength = -1;
    // The response's validators and range, as sent (empty when absent), which a download
    // needs to resume a body that broke off: ETag, Last-Modified and Content-Range.
    std::string etag;
    std::string lastModified;
    std::string contentRange;
};

// Receives the final response of a streamed request. Redirects and informational responses
// never reach it: the body of a redirect that is followed is not read (the connection that
// carries it is dropped), so an endless one cannot hold the request.
class BodySink {
public:
    virtual ~BodySink() = default;
    // Called once, before any of the body, also when the body is empty or breaks off before
    // its first byte. An error stops the transfer and becomes the request's (Sink) failure.
    virtual Result<void> Begin(const ResponseHead& head) = 0;
    // One piece of the body, at most ChunkSize bytes. An error stops the transfer likewise.
    virtual Result<void> Write(std::span<const std::byte> chunk) = 0;
    // The connection has handed over all it holds for now: a sink that gathers pieces brings
    // what it reports up to date, so that a slow or stalled connection still shows every byte
    // as it comes. An error stops the transfer likewise.
    virtual Result<void> CaughtUp() { return {}; }
};

// Keeps the whole body, up to a limit: the catalogue's answers are small, and one that is not
// must not fill the memory. A body declared or grown past the limit stops the transfer.
class MemorySink : public BodySink {
public:
    MemorySink(std::string& body, std::uint64_t limit) : m_body(body), m_limit(limit) {}

    Result<void> Begin(const ResponseHead& head) override;
    Result<void> Write(std::span<const std::byte> chunk) override;

private:
    std::unexpected<Error> tooLarge() const;

    std::string& m_body;
    const std::uint64_t m_limit;
};

// Sends one GET request and streams the final response's body into the sink. A body that
// breaks off after Begin is a Read failure, and so is one that stalls past the stall bound;
// what the sink took stays with it. A connection that is not made within its bound, or an
// answer whose head does not come, is a Send failure.
std::expected<ResponseHead, RequestFailure> Stream(const std::string& url, const RequestOptions& options,
                                                   BodySink& sink);

struct Response {
    long status = 0;  // of the final response, after redirects
    std::string body;
};

// Sends one GET request and reads the whole final response into memory, whatever its status.
// A body that declares more than maxBodySize bytes, or brings more, ends the request as soon as
// that is known (no byte past the limit is kept or read on) and fails as a Sink failure with
// "response body exceeds the limit of <maxBodySize> bytes".
std::expected<Response, RequestFailure> Get(const std::string& url, const RequestOptions& options,
                                            std::uint64_t maxBodySize = UINT64_MAX);

}  // namespace launcher::net
