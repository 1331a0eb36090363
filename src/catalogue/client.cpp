#include "catalogue/client.h"

#include <fmt/format.h>

#include "catalogue/utf8.h"
#include "net/client.h"

namespace launcher::catalogue {

const Error ErrLauncherIdNotSet = Error::Sentinel("launcher id is not set");
const Error ErrAppIdNotSet = Error::Sentinel("app id is not set");

namespace {

// The UUID a launcher request is for: the caller's, else the configured launcher id, where a
// text that does not parse stands for the nil UUID and is sent all the same.
Result<Uuid> chooseLauncherId(Context& ctx, const Uuid& id, const ClientOptions& options) {
    if (!id.IsNil()) return id;
    if (options.launcherId.empty()) {
        ctx.Log(LogLevel::Error, ErrLauncherIdNotSet.Message());
        return Fail(ErrLauncherIdNotSet);
    }
    return Uuid::Parse(options.launcherId).value_or(NilUuid);
}

// One GET of `url`, decoded as a WrapperT whose payload is returned. `statusFormat` takes the
// URL, the status code and the body of a response with a status of 400 or above.
template <class WrapperT>
Result<decltype(WrapperT::Payload)> fetch(Context& ctx, const std::string& url, const char* statusFormat,
                                          const ClientOptions& options) {
    const net::RequestOptions request{.caFile = options.caFile,
                                      .headers = {"Content-Type: application/json"},
                                      .cancel = {&ctx.Cancellation()},
                                      .connectTimeout = options.connectTimeout,
                                      .stallTimeout = options.stallTimeout};
    auto response = net::Get(url, request, options.maxResponseSize);
    if (!response) {
        net::RequestFailure& failed = response.error();
        switch (failed.stage) {
            case net::RequestStage::Create:
                return LogAndWrap(ctx, "failed to create a HTTP request: ", std::move(failed.cause));
            case net::RequestStage::Read:
            case net::RequestStage::Sink:  // the body went past the size limit
                return LogAndWrap(ctx, "failed to read response body: ", std::move(failed.cause));
            case net::RequestStage::Send:
                break;
        }
        // No answer at all: the error says so, so that the launcher can tell an unreachable
        // catalogue from one that answered badly.
        ctx.Log(LogLevel::Error, "failed to send a HTTP GET request: " + failed.cause.Message());
        return Fail(Error::Wrap("failed to send a HTTP GET request: ", std::move(failed.cause), ErrorCode::Unreachable));
    }

    // The text is repaired once, so that both the decoder and the status message get UTF-8.
    response->body = ReplaceIllFormedUtf8(response->body);

    // Every status below 400 counts as success, redirects included.
    if (response->status < 400) {
        auto decoded = model::Decode<WrapperT>(response->body);
        if (!decoded) return LogAndWrap(ctx, "failed to unmarshal response: ", std::move(decoded.error()));
        return std::move(decoded->Payload);
    }

    std::string message = fmt::format(fmt::runtime(statusFormat), url, response->status, response->body);
    ctx.Log(LogLevel::Error, message);
    return Fail(std::move(message));
}

}  // namespace

Result<model::LauncherV2> GetLauncherMetadata(Context& ctx, const Uuid& id, const ClientOptions& options) {
    auto chosen = chooseLauncherId(ctx, id, options);
    if (!chosen) return Fail(chosen.error());
    const std::string url =
        fmt::format("{}/launchers/public/{}?platform={}", options.apiBaseUrl, chosen->String(), model::kPlatformWin64);
    return fetch<model::LauncherV2Wrapper>(
        ctx, url, "failed to get launcher metadata from {}, status code: {}, content: {}", options);
}

Result<model::AppV2List> IndexLauncherApps(Context& ctx, std::int64_t offset, std::int64_t limit,
                                           const Uuid& id, const ClientOptions& options) {
    auto chosen = chooseLauncherId(ctx, id, options);
    if (!chosen) return Fail(chosen.error());
    const std::string url = fmt::format("{}/launchers/public/{}/apps?platform={}&offset={}&limit={}",
                                        options.apiBaseUrl, chosen->String(), model::kPlatformWin64, offset, limit);
    return fetch<model::AppV2ListWrapper>(
        ctx, url, "failed to get launcher apps metadata from {}, status code: {}, content: {}", options);
}

Result<model::AppV2> GetAppMetadata(Context& ctx, const Uuid& id, const ClientOptions& options) {
    if (id.IsNil()) {
        ctx.Log(LogLevel::Error, ErrAppIdNotSet.Message());
        return Fail(ErrAppIdNotSet);
    }
    const std::string url = fmt::format("{}/apps/public/{}?platform={}", options.apiBaseUrl, id.String(), model::kPlatformWin64);
    return fetch<model::AppV2Wrapper>(ctx, url, "failed to get app metadata from {}, status code: {}, content: {}",
                                      options);
}

}  // namespace launcher::catalogue
