// The catalogue client: the launcher's record, one page of its applications and one
// application, each fetched with one GET request and decoded from the response envelope.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/context.h"
#include "config/config.h"
#include "core/error.h"
#include "core/uuid.h"
#include "model/model.h"
#include "net/client.h"

namespace launcher::catalogue {

// Fixed errors of the client, returned as they are.
extern const Error ErrLauncherIdNotSet;  // "launcher id is not set"
extern const Error ErrAppIdNotSet;       // "app id is not set"

// The largest answer the client reads (64 MiB): a body that declares or brings more fails with
// "failed to read response body: response body exceeds the limit of 67108864 bytes", and is
// not read past the limit.
inline constexpr std::uint64_t MaxResponseSize = 64ull * 1024 * 1024;

// Where the catalogue is and whom to trust. The defaults are the build settings; tests point
// the client at a loopback server with its own CA.
struct ClientOptions {
    std::string apiBaseUrl = config::ApiBaseUrl;  // "https://host/v2", no trailing slash
    std::string launcherId = config::LauncherId;  // taken when the caller passes the nil UUID
    std::string caFile = config::CaFile;          // extra trust anchors; empty adds none
    std::uint64_t maxResponseSize = MaxResponseSize;  // tests give a small one
    // The bounds on each request's waits (see net::ConnectTimeout): a catalogue that does not
    // connect, or falls silent, fails the request with "failed to send a HTTP GET request: "
    // (no answer yet) or "failed to read response body: " (a body that stopped).
    std::chrono::milliseconds connectTimeout = net::ConnectTimeout;
    std::chrono::milliseconds stallTimeout = net::RequestStallTimeout;
};

// Each operation binds its request to the context's cancellation, logs every failure at error
// level through the context and returns an error that wraps its cause. Bytes of the answer that
// are not well-formed UTF-8 are read as U+FFFD (ReplaceIllFormedUtf8) before it is decoded, so
// one bad byte in a record's text does not fail the whole answer.

// The launcher's record; a nil `id` means the configured launcher id.
Result<model::LauncherV2> GetLauncherMetadata(Context& ctx, const Uuid& id, const ClientOptions& options = {});

// One page of the launcher's applications: absent when the response had no "data", empty for
// "data": []. Offset and limit are sent as they are.
Result<model::AppV2List> IndexLauncherApps(Context& ctx, std::int64_t offset, std::int64_t limit,
                                           const Uuid& id, const ClientOptions& options = {});

// One application's record.
Result<model::AppV2> GetAppMetadata(Context& ctx, const Uuid& id, const ClientOptions& options = {});

}  // namespace launcher::catalogue
