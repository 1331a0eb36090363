// The seam between the HTTPS client's portable part (client.cpp) and the backend that moves its
// bytes (client_curl.cpp on libcurl, client_winhttp.cpp on WinHTTP). A backend performs one
// exchange: a GET of one https address with the request's headers (and no User-Agent, on any
// system), its trust anchors, its bounds and its tokens, reporting the response's head, its
// body in pieces, and a failure as a kind with its library's detail. It follows no redirect, checks no scheme and words nothing:
// the redirects, the HTTPS-only rule and every message are the portable part's, so that they
// are the same on every system.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "core/error.h"
#include "net/client.h"

namespace launcher::net::backend {

// The head of the response that answers the exchange (informational ones never reach it).
struct Head {
    long status = 0;
    // The reason phrase as the server sent it, "" when there was none (HTTP/2).
    std::string reason;
    // The declared length of the body, -1 when there is none.
    std::int64_t contentLength = -1;
    // The headers the client needs, as sent ("" when absent).
    std::string location;
    std::string etag;
    std::string lastModified;
    std::string contentRange;
};

// What becomes of the body of a head.
enum class Body {
    Read,  // it goes to Write, piece by piece
    Skip,  // it is not read: the exchange ends at once and drops the connection that carries it
};

// The portable part's side of an exchange.
class Receiver {
public:
    virtual ~Receiver() = default;
    // Called once, when the head has arrived. An error ends the exchange (Failure::Stopped).
    virtual Result<Body> Begin(const Head& head) = 0;
    // One piece of the body, at most ChunkSize bytes. An error ends the exchange likewise.
    virtual Result<void> Write(std::span<const std::byte> chunk) = 0;
    // The connection has handed over all it holds for now. An error ends the exchange likewise.
    virtual Result<void> CaughtUp() = 0;
};

// Why an exchange failed.
enum class Failure {
    Setup,           // the library could not start a request (detail: why)
    BadAddress,      // the library cannot use the address (detail: why)
    TrustStore,      // the trust anchors could not be loaded; nothing was sent
    Canceled,        // a token ended the exchange
    ConnectTimeout,  // no connection (its TLS handshake included) within the connection bound
    Stalled,         // nothing arrived for the stall bound once the request had gone out
    Tls,             // the secure connection could not be made or its certificate was refused
    ShortBody,       // the connection closed before the body's declared length or its last chunk
    Network,         // any other failure of the connection or of the answer (detail: what)
    Stopped,         // the receiver refused the head or a piece (its error is the receiver's)
};

struct Fault {
    Failure failure;
    // The library's words for what went wrong, where the kind alone does not say it.
    std::string detail;
};

// Whether any of the request's tokens has been cancelled.
inline bool Cancelled(const RequestOptions& options) {
    for (const CancelToken* token : options.cancel) {
        if (token != nullptr && token->IsCancelled()) return true;
    }
    return false;
}

// Performs one exchange with `url`, an https address without a fragment. The exchange ends
// when the body has been read, when the receiver skips it, or at the first failure.
std::expected<void, Fault> Perform(const std::string& url, const RequestOptions& options, Receiver& receiver);

}  // namespace launcher::net::backend
