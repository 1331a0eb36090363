// One GET request to the catalogue on libcurl: bound to a cancellation token, certificates
// verified, redirects followed, the whole body read into memory.
#pragma once

#include <string>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"

namespace launcher::catalogue {

struct Response {
    long status = 0;  // of the final response, after redirects
    std::string body;
};

// Where a request failed, so that each caller can say it in its own words.
enum class RequestStage {
    Create,  // the request could not be made (for example a malformed URL)
    Send,    // no response arrived
    Read,    // the response's headers arrived but its body could not be read
};

struct RequestFailure {
    RequestStage stage;
    Error cause;  // carries ErrorCode::Canceled when the token ended the request
};

struct RequestOptions {
    // Extra trust anchors (PEM), added to the system's store; empty adds none.
    std::string caFile;
    // Request headers as "Name: value".
    std::vector<std::string> headers;
};

// Sends one GET request and reads the whole response. There is no overall time limit: only
// `cancel` ends a request early (checked at least every 100 ms while it runs).
std::expected<Response, RequestFailure> Get(const std::string& url, const CancelToken& cancel,
                                            const RequestOptions& options);

}  // namespace launcher::catalogue
